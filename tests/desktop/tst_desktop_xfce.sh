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
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../check_lib.sh
. "$here/../check_lib.sh"
# shellcheck source=sni_lib.sh
. "$here/sni_lib.sh"

begin_session
fresh_home False
export QT_QPA_PLATFORM=xcb
start_x_desktop xfwm4
start_tray_host xfce4-panel
start_notification_daemon xfce4-notifyd
check "xfwm4 manages the screen" window_manager_alive
check "xfce4-notifyd answers for notifications" notification_server_is Xfce

activate() { gdbus call --session --dest "$svc" --object-path /StatusNotifierItem \
  --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null; }
minimise() { xdotool windowminimize "$(main_window)"; }

start_app app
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
win=$(main_window)
[ -n "$win" ] && xdotool windowactivate --sync "$win" key alt+F4
check "closing the window ends the program" wait_for app_ended
check "closing the window saves the options" test -s "$work/home/Options/Options"
app=""

# The anti-virus on, a blocked program running: it is ended, and that
# notification is the urgent kind.
write_options True False False
# The desktop's own processes (and the test's tools) are system processes.
# Xfce's own helpers may start later, when the icon joins the panel (slow
# under a sanitizer): named too, or the guard would stop to ask about one.
system_processes "$work/home/Options/SPList" quarlin-av gdbus dbus-monitor python3 xdotool sleep cat sed sort \
  wrapper-2.0 wrapper-1.0 xfconfd xfce4-notifyd xfsettingsd migrate
printf 'zzxfce-blocked\r\n' >"$work/home/Options/XList"
printf 'False\r\n' >"$work/home/Options/AList"
cp /bin/sleep "$work/zzxfce-blocked"
start_app app2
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
end_app

echo "screenshots: $shots"
finish
