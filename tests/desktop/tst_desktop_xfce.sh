#!/usr/bin/env bash
# Xfce: its window manager (xfwm4), its panel's status tray (xfce4-panel,
# which hosts StatusNotifierItems) and its notification daemon
# (xfce4-notifyd), on a virtual X server with a session bus of the test's
# own. xfwm4 withdraws a window that is hidden, so the program must bring
# back a window it minimised into the tray by its own record: a click on
# the icon and the menu's "Open" do, again and again; balloons reach the
# daemon; closing saves.
#   tst_desktop_xfce.sh PROGRAM_DIR
set -u
prog_dir=$(cd "$1" && pwd)
shots=${SHOTS:-$PWD/screenshots}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
WORK=$work
# shellcheck source=../check_lib.sh
. "$here/../check_lib.sh"
# shellcheck source=sni_lib.sh
. "$here/sni_lib.sh"
# shellcheck source=../../scripts/lib/desktop.sh
. "$here/../../scripts/lib/desktop.sh"
trap end_session EXIT

panel_config=$work/config/xfce4/xfconf/xfce-perchannel-xml
mkdir -p "$shots" "$work/runtime" "$panel_config"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb
# One panel at the top holding the status tray, as a fresh Xfce session has it.
cat >"$panel_config/xfce4-panel.xml" <<'XML'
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
rm -rf "$work/home"
mkdir -p "$work/home"
cp -r "$prog_dir/Data" "$prog_dir/Options" "$work/home/"
printf 'Quarlin-AV Options\r\nAV_False\r\nSP_False\r\nRT_False\r\nDV_False\r\nSL_False\r\nML_False\r\n' \
  >"$work/home/Options/Options"
export QUARLIN_HOME="$work/home"

start_x_server "$work" || { echo "FAIL!  : the X server did not start"; exit 1; }
start_session_bus
VD_WM=xfwm4
start_window_manager "$work" || { echo "FAIL!  : xfwm4 did not start"; exit 1; }
pids+=("${VD_PIDS[@]}")
xfce4-panel >"$work/panel.log" 2>&1 &
pids+=($!)
notifyd=$(ls /usr/lib/*/xfce4/notifyd/xfce4-notifyd 2>/dev/null | head -n 1)
"$notifyd" >"$work/notifyd.log" 2>&1 &
pids+=($!)
wait_for_host
watch_notifications
check "xfwm4 manages the screen" window_manager_alive
daemon_is_xfce() {
  gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
    --method org.freedesktop.Notifications.GetServerInformation 2>/dev/null | grep -q 'Xfce'
}
for i in $(seq 50); do daemon_is_xfce && break; sleep 0.1; done
check "xfce4-notifyd answers for notifications" daemon_is_xfce

main_visible() { xdotool search --onlyvisible --name '^Quarlin Anti-Virus$' >/dev/null 2>&1; }
wait_visible() { for i in $(seq 50); do main_visible && return 0; sleep 0.1; done; return 1; }
wait_hidden() { for i in $(seq 50); do main_visible || return 0; sleep 0.1; done; return 1; }
activate() { gdbus call --session --dest "$svc" --object-path /StatusNotifierItem \
  --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null; }
minimise() { xdotool windowminimize "$(xdotool search --onlyvisible --name '^Quarlin Anti-Virus$' | head -n 1)"; }

"$prog_dir/quarlin-av" >"$work/app.log" 2>&1 &
app=$!
svc=$(item_of_app)
check "the icon registers in Xfce's status tray" test -n "$svc"
check "the start-up balloon reaches the notification daemon" \
  wait_notified "Quarlin Anti-Virus" "Anti-Virus Auto Scan Mode Disabled!" dialog-error
check "it is an ordinary one, without a button" \
  test "$(urgency_of "Quarlin Anti-Virus" "Anti-Virus Auto Scan Mode Disabled!")" = "urgency 1 actions 0"
check "nothing is visible after start" not main_visible
activate
check "a click on the icon opens the window" wait_visible
sleep 0.3
import -window root "$shots/xfce-window.png"
for round in 1 2; do
  minimise
  check "minimising hides the window in the tray ($round)" wait_hidden
  activate
  check "a click on the icon brings it back ($round)" wait_visible
done
minimise
wait_hidden
menu_click "$svc" "Open Quarlin Anti-Virus"
check "the menu's Open brings it back" wait_visible

# Closed by the window manager: the options are saved.
rm -f "$work/home/Options/Options"
win=$(xdotool search --onlyvisible --name '^Quarlin Anti-Virus$' | head -n 1)
[ -n "$win" ] && xdotool windowactivate --sync "$win" key alt+F4
for i in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
check "closing the window ends the program" not kill -0 "$app"
check "closing the window saves the options" test -s "$work/home/Options/Options"
app=""

# The anti-virus on, a blocked program running: it is ended, and that
# notification is the urgent kind.
printf 'Quarlin-AV Options\r\nAV_True\r\nSP_False\r\nRT_False\r\nDV_False\r\nSL_False\r\nML_False\r\n' \
  >"$work/home/Options/Options"
# The desktop's own processes (and the test's tools) are system processes.
# Xfce's own helpers may start later, when the icon joins the panel (slow
# under a sanitizer): named too, or the guard would stop to ask about one.
system_processes "$work/home/Options/SPList" quarlin-av gdbus dbus-monitor python3 xdotool sleep cat sed sort \
  wrapper-2.0 wrapper-1.0 xfconfd xfce4-notifyd xfsettingsd migrate
printf 'zzxfce-blocked\r\n' >"$work/home/Options/XList"
printf 'False\r\n' >"$work/home/Options/AList"
cp /bin/sleep "$work/zzxfce-blocked"
"$prog_dir/quarlin-av" >"$work/app2.log" 2>&1 &
app=$!
item_of_app >/dev/null
"$work/zzxfce-blocked" 600 &
blocked=$!
pids+=($blocked)
# The guard starts once the lists are loaded: slow under a sanitizer on a busy machine.
ended_notified() {
  local i
  for i in $(seq 8); do wait_notified "Quarlin Anti-Virus:" "Suspicious Program Was Terminated!" dialog-information && return 0; done
  return 1
}
check "a blocked program's end reaches the notification daemon" ended_notified
check "it is the urgent kind" \
  test "$(urgency_of "Quarlin Anti-Virus:" "Suspicious Program Was Terminated!")" = "urgency 2 actions 0"
kill -TERM "$app"; wait "$app" 2>/dev/null
app=""

echo "screenshots: $shots"
finish
