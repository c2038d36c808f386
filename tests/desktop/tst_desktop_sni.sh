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
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../check_lib.sh
. "$here/../check_lib.sh"
# shellcheck source=sni_lib.sh
. "$here/sni_lib.sh"

begin_session
export QT_QPA_PLATFORM=xcb
start_x_desktop
start_tray_host lxqt-panel
start_notification_daemon dunst
# The icon's place in the panel: its only button.
icon_xy() {
  local panel
  panel=$(xdotool search --classname lxqt-panel 2>/dev/null | head -n 1)
  eval "$(xdotool getwindowgeometry --shell "$panel")"
  echo "$((X + 16)) $((Y + HEIGHT / 2))"
}

# The anti-virus off: a red icon, the start-up balloon as an ordinary
# notification (critical ones stay on screen until dismissed), with no button.
fresh_home False
start_app app
svc=$(item_of_app)
check "the icon registers with the host" test -n "$svc"
check "the icon is red while the anti-virus is off" turns "$svc" red
check "the tool tip names the program" test "$(tip_title_of "$svc")" = "Quarlin Anti-Virus"
check "the start-up balloon arrives as a notification" \
  wait_notified "Quarlin Anti-Virus" "Anti-Virus Auto Scan Mode Disabled!" dialog-error
check "it is an ordinary one, without a button" \
  test "$(urgency_of "Quarlin Anti-Virus" "Anti-Virus Auto Scan Mode Disabled!")" = "urgency 1 actions 0"
sleep 0.5
import -window root "$shots/sni-start.png"

# A click on the icon (the host calls Activate) opens the window; after it
# was minimised into the tray, another click brings it back.
read -r ix iy < <(icon_xy)
check "nothing is visible after start" not main_visible
xdotool mousemove "$ix" "$iy" click 1
check "a click on the icon opens the window" wait_visible
win=$(main_window)
[ -n "$win" ] && xdotool windowminimize "$win"
wait_hidden
xdotool mousemove "$ix" "$iy" click 1
check "a click on the icon brings the minimised window back" wait_visible
import -window root "$shots/sni-window.png"

# The right button shows the item's menu; its "Anti-Virus Status" shows the
# status balloon (the anti-virus is off: a warning).
xdotool mousemove "$ix" "$iy" click 3
sleep 0.7
import -window root "$shots/sni-menu.png"
xdotool key Down Down Return
check "the menu's status item shows the status balloon" \
  wait_notified "Quarlin Anti-Virus" "Anti-Virus Is Not Active" dialog-warning
end_app

# The anti-virus on: a green icon.
fresh_home True
start_app app2
svc=$(item_of_app)
check "the icon is green while the anti-virus is on" turns "$svc" green
end_app

# The exec guard's news as notifications (as root, watching a filesystem of
# the test's own only): a program blocked before it started and a virus
# refused each name the file by its full path; the guard stopping is told
# once, however often the program then looks for it again.
xroot="$work/xroot"
mkdir -p "$xroot"
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o mode=0755 quarlin-sni-test "$xroot" 2>/dev/null; then
  fresh_home True
  system_processes "$work/home/Options/SPList" quarlin-av quarlin-execguard xdotool import python3 dbus-monitor \
    sleep seq grep cat sed sort tr kill basename readlink
  printf 'sni-blocked\r\n' >"$work/home/Options/XList"
  printf 'False\r\n' >"$work/home/Options/AList"
  cp /usr/bin/touch "$xroot/sni-blocked"
  { cat /usr/bin/touch; printf '\nthis copy is a test virus\n'; } >"$xroot/sni-virus"
  chmod 755 "$xroot/sni-virus"
  mkdir -p "$work/xdb/Data"
  python3 - "$xroot/sni-virus" "$work/xdb/Data" <<'PY'
import sys, zlib
crc = zlib.crc32(open(sys.argv[1], "rb").read())
crc = crc - (1 << 32) if crc >= 1 << 31 else crc
for name, text in (("VBase.qsm", str(crc)), ("VNames.qsm", "Sni.Test.Virus"), ("Version.qsm", "1")):
    open(sys.argv[2] + "/" + name, "w", newline="").write(text + "\r\n")
PY
  "$prog_dir/quarlin-execguard" --socket "$work/xg.sock" --test-root "$xroot" --database "$work/xdb/Data" \
    >"$work/xg.log" 2>&1 &
  xg=$!
  pids+=("$xg")
  wait_for test -S "$work/xg.sock"
  QUARLIN_EXECGUARD_SOCKET="$work/xg.sock" start_app xapp
  for i in $(seq 100); do # connected once the guard refuses the listed program
    "$xroot/sni-blocked" "$work/sni-ran" 2>/dev/null
    [ $? -eq 126 ] && break
    rm -f "$work/sni-ran"
    sleep 0.1
  done
  check "exec guard: a listed program is blocked" test ! -e "$work/sni-ran"
  check "exec guard: it is told as blocked before it started, not terminated" \
    wait_notified "Quarlin Anti-Virus:" "Suspicious Program Was Blocked Before It Started!" dialog-information
  check "exec guard: by its full path" grep -qF "Filename: $xroot/sni-blocked" "$work/notify.log"
  "$xroot/sni-virus" "$work/sni-virus-ran" 2>/dev/null
  check "exec guard: a known virus is refused" test ! -e "$work/sni-virus-ran"
  check "exec guard: the virus is told" wait_notified "Quarlin Anti-Virus:" "Virus Program Detected!" dialog-error
  check "exec guard: the virus by its full path" grep -qF "Filename: $xroot/sni-virus" "$work/notify.log"
  kill -TERM "$xg"
  wait "$xg" 2>/dev/null
  check "exec guard: its stopping is told" wait_notified "Quarlin Anti-Virus:" "Exec Guard Stopped!" dialog-warning
  sleep 7 # the program looks for the guard again every 3 s
  check "exec guard: once" test "$(grep -c 'Exec Guard Stopped!' "$work/notify.log")" -eq 1
  end_app
  umount -l "$xroot"
else
  echo "SKIP   : exec guard (needs root to mount a filesystem of the test's own)"
fi

echo "screenshots: $shots"
finish
