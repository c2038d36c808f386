#!/usr/bin/env bash
# Wayland: a headless sway with waybar as its tray host, dunst for the
# notifications and a session bus of the test's own. The program runs on
# Qt's Wayland platform: its item registers, the host's Activate opens its
# window, its menu reaches the status balloon, the suspicious-program
# dialog answers the keyboard, and closing the window ends it.
#   tst_desktop_wayland.sh PROGRAM_DIR
set -u

# sway refuses to run as root, and the guard must meet only what this test
# starts: a user namespace (as an ordinary user) with PID and mount
# namespaces of its own.
if [ -z "${QAV_WAYLAND_INSIDE:-}" ]; then
  export QAV_WAYLAND_INSIDE=1
  if unshare --user --map-user=1000 --map-group=1000 --pid --fork --mount-proc --kill-child true 2>/dev/null; then
    exec unshare --user --map-user=1000 --map-group=1000 --pid --fork --mount-proc --kill-child "$0" "$@"
  fi
  [ "$(id -u)" -ne 0 ] || { echo "FAIL!  : no user namespace can be made here, and sway will not run as root"; exit 1; }
fi

# The system's own tools first: with the guard on, a wrapper in front of
# them would be a program the test did not list.
export PATH=/usr/bin:/bin:$PATH
prog_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../check_lib.sh
. "$here/../check_lib.sh"
# shellcheck source=sni_lib.sh
. "$here/sni_lib.sh"

begin_session
mkdir -p "$work/bin"
export QT_QPA_PLATFORM=wayland
# No accessibility bus: it would start programs of its own on the bus.
export NO_AT_BRIDGE=1 GTK_A11Y=none
start_wayland_desktop
check "the compositor starts" test -n "$WAYLAND_DISPLAY"
start_notification_daemon dunst
check "the bar's tray registers as a host" wait_for_host

# The program's windows as the compositor has them: "x y width height" for
# each mapped window of the title, one to a line.
windows() {
  swaymsg -t get_tree 2>/dev/null | python3 -c '
import json, sys
def walk(n):
    if n.get("pid") and n.get("name") == "Quarlin Anti-Virus" and n.get("visible"):
        r = n["rect"]
        print(r["x"], r["y"], r["width"], r["height"])
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        walk(c)
walk(json.load(sys.stdin))'
}
main_visible() { [ -n "$(windows)" ]; }
# Whether the window's middle is the output's middle (below the bar).
centred() {
  windows | head -n 1 | awk '{ cx = $1 + $3 / 2; cy = $2 + $4 / 2;
    exit !(cx > 1024 / 2 - 20 && cx < 1024 / 2 + 20 && cy > 768 / 2 - 40 && cy < 768 / 2 + 40) }'
}

# The anti-virus off: a red item, the start-up balloon as an ordinary
# notification (critical ones stay on screen until dismissed), with no button.
fresh_home False
start_app app
svc=$(item_of_app)
check "the item registers with the bar's tray" test -n "$svc"
check "the item is red while the anti-virus is off" turns "$svc" red
check "the tool tip names the program" test "$(tip_title_of "$svc")" = "Quarlin Anti-Virus"
check "the start-up balloon arrives as a notification" \
  wait_notified "Quarlin Anti-Virus" "Anti-Virus Auto Scan Mode Disabled!" dialog-error
check "it is an ordinary one, without a button" \
  test "$(urgency_of "Quarlin Anti-Virus" "Anti-Virus Auto Scan Mode Disabled!")" = "urgency 1 actions 0"
check "nothing is shown after start" not main_visible
# What the bar does on a left click.
gdbus call --session --dest "$svc" --object-path /StatusNotifierItem \
  --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
check "Activate opens the window" wait_visible
check "the compositor places the window in the middle" centred
sleep 0.3
grim "$shots/wayland-window.png" 2>/dev/null
# What the bar does when its menu's entry is chosen.
check "the menu's status entry shows the status balloon" menu_click "$svc" "Anti-Virus Status"
check "the status balloon arrives as a warning" \
  wait_notified "Quarlin Anti-Virus" "Anti-Virus Is Not Active" dialog-warning
# A host that draws no menu of its own asks for the context menu: the
# status balloon, as the right button gives it.
gdbus call --session --dest "$svc" --object-path /StatusNotifierItem \
  --method org.kde.StatusNotifierItem.ContextMenu 0 0 >/dev/null
two_status_balloons() {
  [ "$(grep -c '"Anti-Virus Is Not Active' "$WORK/notify.log")" -ge 2 ]
}
check "ContextMenu shows the status balloon" wait_for two_status_balloons
# Closing the window through the compositor ends the program and saves.
rm -f "$work/home/Options/Options"
swaymsg '[title="^Quarlin Anti-Virus$"] kill' >/dev/null
check "closing the window ends the program" wait_s 10 app_ended
check "closing the window writes the options file" test -s "$work/home/Options/Options"
wait "$app" 2>/dev/null
app=""

# The anti-virus on: a green item; an unknown program opens the
# suspicious-program dialog, which the keyboard answers.
fresh_home True True
# Only the test's own programs are looked at.
system_processes "$work/home/Options/SPList" quarlin-av quarlin-execguard swaymsg gdbus grim wtype python3 sleep \
  awk seq cat sort sed tr basename readlink head ls kill env bash pkill
printf '' >"$work/home/Options/XList"
printf '' >"$work/home/Options/AList"
cp /bin/sleep "$work/bin/wl-unknown"
start_app app2
svc=$(item_of_app)
check "the item is green while the anti-virus is on" turns "$svc" green
sleep 0.5
"$work/bin/wl-unknown" 600 >/dev/null 2>&1 &
unknown=$!
check "an unknown program opens the suspicious-program dialog" wait_visible
held() { [ "$(awk '{print $3}' /proc/"$unknown"/stat 2>/dev/null)" = T ]; }
check "the unknown program is held while the dialog is open" held
check "the compositor places the dialog in the middle" centred
sleep 0.3
grim "$shots/wayland-suspicious-program.png" 2>/dev/null
# The first button has the focus; the fourth adds the program to the list.
# wtype brings a keyboard of its own: the pause lets the window take it in
# before the first key.
wtype -s 300 -k Tab -k Tab -k Tab -k space 2>"$work/wtype.log"
wait_hidden
running() { [ "$(awk '{print $3}' /proc/"$unknown"/stat 2>/dev/null)" = S ]; }
check "allowed from the keyboard, the program runs on" running
end_app
check "the allowed program is saved on the list" grep -q wl-unknown "$work/home/Options/XList"
kill -KILL "$unknown" 2>/dev/null; wait "$unknown" 2>/dev/null

# No tray at all (the bar gone, as on a desktop without one): the window
# shows itself once the tray has had its time to appear.
pkill -x waybar
wait_for not host_registered
fresh_home False
start_app app3
sleep 2
check "without a tray nothing is shown at first" not main_visible
check "without a tray the window shows itself" wait_s 12 main_visible
end_app

echo "screenshots: $shots"
finish
