# shellcheck shell=bash
# What the desktop tests share: a desktop of the test's own (a virtual X
# server or a headless compositor, a session bus, a window manager, a tray
# host, a notification daemon), whatever the caller's environment names, and
# helpers that wait for what they check. Source this file after
# check_lib.sh with prog_dir set; begin_session makes WORK (the test's
# folder). app is the program's process, pids what else the test started.
#   begin_session               WORK and folders of its own; the caller's display,
#                               bus and session forgotten; all ended on exit
#   start_x_desktop [WM]        Xvfb, a session bus and the window manager
#                               (openbox or xfwm4); exports DISPLAY
#   start_wayland_desktop       a session bus and a headless sway with waybar as
#                               its tray host; exports WAYLAND_DISPLAY
#   start_tray_host HOST        trayer (XEmbed), lxqt-panel or xfce4-panel
#   start_notification_daemon NAME  dunst or xfce4-notifyd, recorded into $WORK/notify.log
#   fresh_home [AV [SP [RT]]]   a new program folder; with AV, its options
#   write_options AV SP RT      the options file, the other switches off
#   start_app NAME              starts the program, its output in $WORK/NAME.log
#   end_app                     ends it (SIGTERM) and waits
#   wait_for COMMAND...         whether COMMAND succeeds within 5 s
#   wait_s SECONDS COMMAND...   the same within SECONDS
#   wait_visible, wait_hidden   for main_visible (the X default: by its title)
here_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/lib/desktop.sh
. "$here_lib/../../scripts/lib/desktop.sh"

pids=()
app=""
begin_session() {
  work=$(mktemp -d)
  WORK=$work
  shots=${SHOTS:-$PWD/screenshots}
  mkdir -p "$shots" "$WORK/runtime" "$WORK/config" "$WORK/cache" "$WORK/data"
  chmod 700 "$WORK/runtime"
  # Run from a desktop, the test must not reach that desktop's display, bus,
  # session manager or settings; a bus named but gone must not matter either.
  unset DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER SWAYSOCK I3SOCK     XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP XDG_SESSION_TYPE DESKTOP_SESSION
  export XDG_RUNTIME_DIR="$WORK/runtime" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"     XDG_DATA_HOME="$WORK/data"
  trap end_session EXIT
}
start_session_bus() {
  dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$WORK/bus.address" 4>"$WORK/bus.pid" ||
    return 1
  DBUS_SESSION_BUS_ADDRESS=$(cat "$WORK/bus.address")
  # The window manager's bus too (xfwm4 reads its settings over it).
  export VD_BUS=$DBUS_SESSION_BUS_ADDRESS
  export DBUS_SESSION_BUS_ADDRESS
}
# Ends the program, the servers and the bus, and removes WORK.
end_session() {
  local p
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  stop_virtual_desktop
  [ -s "$WORK/bus.pid" ] && kill "$(cat "$WORK/bus.pid")" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
# The desktop cannot be had: the test fails at once.
no_desktop() {
  echo "FAIL!  : $1"
  echo "0 passed, 1 failed"
  exit 1
}

start_x_desktop() { # start_x_desktop [WM]
  start_x_server "$WORK/x" || no_desktop "the X server did not start"
  start_session_bus || no_desktop "the session bus did not start"
  VD_WM=${1:-$VD_WM}
  start_window_manager "$WORK/x" || no_desktop "the window manager ($VD_WM) did not start"
}

start_wayland_desktop() {
  start_session_bus || no_desktop "the session bus did not start"
  mkdir -p "$WORK/config/sway" "$WORK/config/waybar"
  cat >"$WORK/config/sway/config" <<'EOF'
xwayland disable
output HEADLESS-1 resolution 1024x768
bar {
  swaybar_command waybar
}
EOF
  printf '{ "position": "top", "height": 24, "modules-right": ["tray"], "tray": { "icon-size": 16 } }\n' \
    >"$WORK/config/waybar/config"
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    sway -c "$WORK/config/sway/config" >"$WORK/sway.log" 2>&1 &
  pids+=($!)
  compositor_up() {
    SWAYSOCK=$(ls "$WORK/runtime"/sway-ipc.*.sock 2>/dev/null | head -n 1)
    WAYLAND_DISPLAY=$(cd "$WORK/runtime" && ls wayland-? 2>/dev/null | head -n 1)
    [ -n "$SWAYSOCK" ] && [ -n "$WAYLAND_DISPLAY" ]
  }
  wait_s 10 compositor_up || no_desktop "the compositor did not start"
  export SWAYSOCK WAYLAND_DISPLAY
}

start_tray_host() { # start_tray_host trayer|lxqt-panel|xfce4-panel
  case "$1" in
    trayer) start_trayer "$WORK/x" || no_desktop "the tray host did not start"; return ;;
    lxqt-panel)
      mkdir -p "$WORK/config/lxqt"
      printf '[General]\n__userfile__=true\n[panel1]\nplugins=statusnotifier\nposition=Top\n[statusnotifier]\ntype=statusnotifier\n' \
        >"$WORK/config/lxqt/panel.conf" ;;
    xfce4-panel)
      mkdir -p "$WORK/config/xfce4/xfconf/xfce-perchannel-xml"
      # One panel at the top holding the status tray, as a fresh Xfce session has it.
      cat >"$WORK/config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
      ;;
  esac
  "$1" >"$WORK/$1.log" 2>&1 &
  pids+=($!)
  wait_for_host
}

start_notification_daemon() { # start_notification_daemon dunst|xfce4-notifyd
  local daemon=$1
  [ "$1" = xfce4-notifyd ] && daemon=$(ls /usr/lib/*/xfce4/notifyd/xfce4-notifyd 2>/dev/null | head -n 1)
  mkdir -p "$WORK/config/dunst"
  "$daemon" >"$WORK/$1.log" 2>&1 &
  pids+=($!)
  watch_notifications
  wait_for name_owned org.freedesktop.Notifications
}
# Whether NAME has an owner on the bus (asked without starting one).
name_owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
# What the notification daemon answering on the bus says of itself.
notification_server() {
  gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
    --method org.freedesktop.Notifications.GetServerInformation 2>/dev/null
}
notification_server_is() { notification_server | grep -q "$1"; }

fresh_home() { # fresh_home [AV [SP [RT]]]
  rm -rf "${WORK:?}/home"
  mkdir -p "$WORK/home"
  cp -r "$prog_dir/Data" "$prog_dir/Options" "$WORK/home/"
  export QUARLIN_HOME="$WORK/home"
  [ $# -eq 0 ] || write_options "$1" "${2:-False}" "${3:-False}"
}
write_options() { # write_options AV SP RT
  printf 'Quarlin-AV Options\r\nAV_%s\r\nSP_%s\r\nRT_%s\r\nDV_False\r\nSL_False\r\nML_False\r\n' "$1" "$2" "$3" \
    >"$WORK/home/Options/Options"
}
start_app() { # start_app NAME
  "$prog_dir/quarlin-av" >"$WORK/$1.log" 2>&1 &
  app=$!
}
end_app() {
  [ -n "$app" ] || return 0
  kill -TERM "$app" 2>/dev/null
  wait "$app" 2>/dev/null
  app=""
}

wait_for() { wait_s 5 "$@"; }
wait_s() { # wait_s SECONDS COMMAND...: tries COMMAND every 0.1 s
  local tries=$(($1 * 10))
  shift
  while [ "$tries" -gt 0 ]; do
    "$@" && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}
main_visible() { xdotool search --onlyvisible --name '^Quarlin Anti-Virus$' >/dev/null 2>&1; }
main_window() { xdotool search --onlyvisible --name '^Quarlin Anti-Virus$' 2>/dev/null | head -n 1; }
wait_visible() { wait_for main_visible; }
wait_hidden() { wait_for not main_visible; }
app_ended() { ! kill -0 "$app" 2>/dev/null; }

bus_get() { # bus_get DEST PATH INTERFACE PROPERTY
  gdbus call --session --dest "$1" --object-path "$2" --method org.freedesktop.DBus.Properties.Get "$3" "$4" 2>/dev/null
}
host_registered() {
  bus_get org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher \
    IsStatusNotifierHostRegistered | grep -q true
}
wait_for_host() { wait_s 10 host_registered; }
# Records every notification sent on the bus into $WORK/notify.log.
watch_notifications() {
  dbus-monitor "interface='org.freedesktop.Notifications',member='Notify'" >"$WORK/notify.log" 2>&1 &
  pids+=($!)
}
# The bus name of the running program's item, as the host's watcher lists it.
item_of_app() {
  local item
  wait_s 10 listed_item && echo "${item%%/*}"
}
listed_item() { # sets item (of item_of_app) to the first item the watcher lists
  item=$(bus_get org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems | grep -o "':[0-9.]*/StatusNotifierItem'" | head -n 1 | tr -d "'")
  [ -n "$item" ]
}
# Whether the item's picture is mostly red or mostly green.
colour_of() {
  bus_get "$1" /StatusNotifierItem org.kde.StatusNotifierItem IconPixmap | python3 -c '
import re, sys
text = sys.stdin.read()
pixmaps = re.findall(r"\((\d+), (\d+), \[([^\]]*)\]\)", text)
if not pixmaps:
    print("none"); sys.exit()
w, h, data = max(pixmaps, key=lambda p: int(p[0]))
b = [int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", data)]
red = green = 0
for i in range(0, len(b) - 3, 4):  # ARGB, in network order
    a, r, g, bl = b[i:i + 4]
    if a > 128 and r > g + 60: red += 1
    if a > 128 and g > r + 60: green += 1
print("red" if red > green else "green" if green > red else "none")'
}
# Whether the item turns COLOUR within 10 s: it shows the program's own
# picture until the options are read, which a slow machine takes a while for.
turns() { wait_s 10 has_colour "$@"; } # turns SERVICE COLOUR
has_colour() { [ "$(colour_of "$1")" = "$2" ]; }
tip_title_of() {
  bus_get "$1" /StatusNotifierItem org.kde.StatusNotifierItem ToolTip | python3 -c '
import re, sys
m = re.search(r"@a\(iiay\) \[\], '\''([^'\'']*)'\''|\], '\''([^'\'']*)'\''", sys.stdin.read())
print(m.group(1) or m.group(2) if m else "")'
}
notified() { # notified SUMMARY BODY ICON: a Notify call with them
  python3 - "$WORK/notify.log" "$@" <<'PY'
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
# The urgency of the Notify call with SUMMARY and BODY, and its actions:
# "urgency 1 actions 0" for an ordinary notification without buttons.
urgency_of() { # urgency_of SUMMARY BODY
  python3 - "$WORK/notify.log" "$@" <<'PY'
import re, sys
log, summary, body = sys.argv[1], sys.argv[2], sys.argv[3]
for c in open(log, errors="replace").read().split("method call"):
    strings = [l.strip()[len("string "):].strip('"') for l in c.splitlines() if l.strip().startswith("string ")]
    if len(strings) >= 4 and strings[2] == summary and strings[3].startswith(body):
        arrays = c.split("array [")
        actions = arrays[1].split("]")[0].count('string "') if len(arrays) > 1 else -1
        u = re.search(r'string "urgency"\s*variant\s*byte (\d+)', c)
        print("urgency", u.group(1) if u else "none", "actions", actions)
        break
PY
}
wait_notified() { wait_for notified "$@"; } # wait_notified SUMMARY BODY ICON
# Chooses the item's menu entry LABEL the way a host does when it is clicked.
menu_click() { # menu_click BUSNAME LABEL
  local path layout id
  path=$(bus_get "$1" /StatusNotifierItem org.kde.StatusNotifierItem Menu | grep -o "'/[^']*'" | tr -d "'")
  [ -n "$path" ] || return 1
  layout=$(gdbus call --session --dest "$1" --object-path "$path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
  id=$(echo "$layout" | python3 -c '
import re, sys
for m in re.finditer(r"\((\d+), \{([^{}]*)\}", sys.stdin.read()):
    if "'\''label'\'': <'\''" + sys.argv[1] + "'\''>" in m.group(2):
        print(m.group(1)); break' "$2")
  [ -n "$id" ] || return 1
  gdbus call --session --dest "$1" --object-path "$path" --method com.canonical.dbusmenu.Event "$id" clicked '<0>' 0 >/dev/null
}
