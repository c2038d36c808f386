#!/usr/bin/env bash
# The tray over D-Bus (StatusNotifierItem): on a virtual X server with a
# session bus of its own, a real host (lxqt-panel's status notifier) and a
# real notification daemon (dunst). The icon registers and shows the
# anti-virus state; a click on it (the host's Activate) opens and restores
# the window; its menu reaches the status balloon; balloons arrive as
# notifications with their title, text and kind.
#   tst_desktop_sni.sh PROGRAM_DIR
set -u
prog_dir=$(cd "$1" && pwd)
shots=${SHOTS:-$PWD/screenshots}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
passed=0
failed=0
pids=()
check() { # check NAME COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); echo "PASS   : $1"; else failed=$((failed + 1)); echo "FAIL!  : $1"; fi
}
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -s "$work/bus.pid" ] && kill "$(cat "$work/bus.pid")" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$shots" "$work/runtime" "$work/config/lxqt" "$work/config/dunst"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb
home() { # a fresh program folder with the anti-virus on (True) or off
  rm -rf "$work/home"
  mkdir -p "$work/home"
  cp -r "$prog_dir/Data" "$prog_dir/Options" "$work/home/"
  printf 'Quarlin-AV Options\r\nAV_%s\r\nSP_False\r\nRT_False\r\nDV_False\r\nSL_False\r\nML_False\r\n' "$1" \
    >"$work/home/Options/Options"
  export QUARLIN_HOME="$work/home"
}

# The desktop: X server, session bus, window manager, tray host, notifications.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 num <"$work/displayfd" || { echo "FAIL!  : the X server did not start"; exit 1; }
export DISPLAY=":$num"
dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus.address" 4>"$work/bus.pid"
DBUS_SESSION_BUS_ADDRESS=$(cat "$work/bus.address")
export DBUS_SESSION_BUS_ADDRESS
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
printf '[General]\n__userfile__=true\n[panel1]\nplugins=statusnotifier\nposition=Top\n[statusnotifier]\ntype=statusnotifier\n' \
  >"$work/config/lxqt/panel.conf"
lxqt-panel >"$work/panel.log" 2>&1 &
pids+=($!)
dunst >"$work/dunst.log" 2>&1 &
pids+=($!)
bus_get() { # bus_get DEST PATH INTERFACE PROPERTY
  gdbus call --session --dest "$1" --object-path "$2" --method org.freedesktop.DBus.Properties.Get "$3" "$4" 2>/dev/null
}
for i in $(seq 100); do
  bus_get org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher \
    IsStatusNotifierHostRegistered | grep -q true && break
  sleep 0.1
done
dbus-monitor "interface='org.freedesktop.Notifications',member='Notify'" >"$work/notify.log" 2>&1 &
pids+=($!)

# The item of the running program, as the host's watcher lists it: "bus name".
item_of_app() {
  local items i
  for i in $(seq 100); do
    items=$(bus_get org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher \
      RegisteredStatusNotifierItems)
    item=$(echo "$items" | grep -o "':[0-9.]*/StatusNotifierItem'" | head -n 1 | tr -d "'")
    [ -n "$item" ] && { echo "${item%%/*}"; return 0; }
    sleep 0.1
  done
  return 1
}
# Whether the item's picture is mostly red or mostly green.
colour_of() {
  bus_get "$1" /StatusNotifierItem org.kde.StatusNotifierItem IconPixmap | python3 -c '
import re, sys
text = sys.stdin.read()
pixmaps = re.findall(r"\((\d+), (\d+), \[([^\]]*)\]\)", text)
w, h, data = max(pixmaps, key=lambda p: int(p[0]))
b = [int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", data)]
red = green = 0
for i in range(0, len(b) - 3, 4):  # ARGB, in network order
    a, r, g, bl = b[i:i + 4]
    if a > 128 and r > g + 60: red += 1
    if a > 128 and g > r + 60: green += 1
print("red" if red > green else "green" if green > red else "none")'
}
tip_title_of() {
  bus_get "$1" /StatusNotifierItem org.kde.StatusNotifierItem ToolTip | python3 -c '
import re, sys
m = re.search(r"@a\(iiay\) \[\], '\''([^'\'']*)'\''|\], '\''([^'\'']*)'\''", sys.stdin.read())
print(m.group(1) or m.group(2) if m else "")'
}
main_visible() { xdotool search --onlyvisible --name '^Quarlin Anti-Virus$' >/dev/null 2>&1; }
notified() { # notified SUMMARY BODY ICON: a Notify call with them
  python3 - "$work/notify.log" "$@" <<'PY'
import sys
log, summary, body, icon = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
calls = open(log, errors="replace").read().split("method call")
for c in calls:
    lines = [l.strip() for l in c.splitlines()]
    strings = [l[len("string "):].strip('"') for l in lines if l.startswith("string ")]
    if len(strings) >= 4 and strings[1] == icon and strings[2] == summary and strings[3].startswith(body):
        sys.exit(0)
sys.exit(1)
PY
}
# The icon's place in the panel: its only button.
icon_xy() {
  local panel
  panel=$(xdotool search --classname lxqt-panel 2>/dev/null | head -n 1)
  eval "$(xdotool getwindowgeometry --shell "$panel")"
  echo "$((X + 16)) $((Y + HEIGHT / 2))"
}

# The anti-virus off: a red icon, the start-up balloon as a critical notification.
home False
"$prog_dir/quarlin-av" >"$work/app.log" 2>&1 &
app=$!
svc=$(item_of_app)
check "the icon registers with the host" test -n "$svc"
check "the icon is red while the anti-virus is off" test "$(colour_of "$svc")" = red
check "the tool tip names the program" test "$(tip_title_of "$svc")" = "Quarlin Anti-Virus"
for i in $(seq 50); do notified "Quarlin Anti-Virus" "Anti-Virus Auto Scan Mode Disabled!" dialog-error && break; sleep 0.1; done
check "the start-up balloon arrives as a critical notification" \
  notified "Quarlin Anti-Virus" "Anti-Virus Auto Scan Mode Disabled!" dialog-error
sleep 0.5
import -window root "$shots/sni-start.png"

# A click on the icon (the host calls Activate) opens the window; after it
# was minimised into the tray, another click brings it back.
read -r ix iy < <(icon_xy)
check "nothing is visible after start" test -z "$(xdotool search --onlyvisible --name '^Quarlin Anti-Virus$' 2>/dev/null)"
xdotool mousemove "$ix" "$iy" click 1
for i in $(seq 50); do main_visible && break; sleep 0.1; done
check "a click on the icon opens the window" main_visible
win=$(xdotool search --onlyvisible --name '^Quarlin Anti-Virus$' | head -n 1)
[ -n "$win" ] && xdotool windowminimize "$win"
for i in $(seq 50); do main_visible || break; sleep 0.1; done
xdotool mousemove "$ix" "$iy" click 1
for i in $(seq 50); do main_visible && break; sleep 0.1; done
check "a click on the icon brings the minimised window back" main_visible
import -window root "$shots/sni-window.png"

# The right button shows the item's menu; its "Anti-Virus Status" shows the
# status balloon (the anti-virus is off: a warning).
xdotool mousemove "$ix" "$iy" click 3
sleep 0.7
import -window root "$shots/sni-menu.png"
xdotool key Down Down Return
for i in $(seq 50); do notified "Quarlin Anti-Virus" "Anti-Virus Is Not Active" dialog-warning && break; sleep 0.1; done
check "the menu's status item shows the status balloon" \
  notified "Quarlin Anti-Virus" "Anti-Virus Is Not Active" dialog-warning
kill -TERM "$app"; wait "$app" 2>/dev/null
app=""

# The anti-virus on: a green icon.
home True
"$prog_dir/quarlin-av" >"$work/app2.log" 2>&1 &
app=$!
svc=$(item_of_app)
for i in $(seq 30); do [ "$(colour_of "$svc")" = green ] && break; sleep 0.1; done
check "the icon is green while the anti-virus is on" test "$(colour_of "$svc")" = green
kill -TERM "$app"; wait "$app" 2>/dev/null
app=""

echo "screenshots: $shots"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
