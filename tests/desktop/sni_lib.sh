# What the desktop tests over D-Bus share: a session bus of the test's own,
# reading a StatusNotifierItem and the notifications on it. Source this
# file; WORK names the test's folder, app the program's process, pids what
# else the test started in the background.

pids=()
start_session_bus() {
  dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$WORK/bus.address" 4>"$WORK/bus.pid"
  DBUS_SESSION_BUS_ADDRESS=$(cat "$WORK/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
}
# Ends the program, the servers and the bus, and removes WORK.
end_session() {
  local p
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -s "$WORK/bus.pid" ] && kill "$(cat "$WORK/bus.pid")" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}

bus_get() { # bus_get DEST PATH INTERFACE PROPERTY
  gdbus call --session --dest "$1" --object-path "$2" --method org.freedesktop.DBus.Properties.Get "$3" "$4" 2>/dev/null
}
wait_for_host() {
  local i
  for i in $(seq 100); do
    bus_get org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher \
      IsStatusNotifierHostRegistered | grep -q true && return 0
    sleep 0.1
  done
  return 1
}
# Records every notification sent on the bus into $WORK/notify.log.
watch_notifications() {
  dbus-monitor "interface='org.freedesktop.Notifications',member='Notify'" >"$WORK/notify.log" 2>&1 &
  pids+=($!)
}
# The bus name of the running program's item, as the host's watcher lists it.
item_of_app() {
  local items item i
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
turns() { # turns SERVICE COLOUR
  local i
  for i in $(seq 100); do
    [ "$(colour_of "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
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
wait_notified() { # wait_notified SUMMARY BODY ICON
  local i
  for i in $(seq 50); do notified "$@" && return 0; sleep 0.1; done
  return 1
}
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
