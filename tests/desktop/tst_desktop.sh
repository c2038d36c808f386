#!/usr/bin/env bash
# The program on a real X server with a tray host: hidden at start, shown by
# a double-click on its tray icon, a second start leaves no trace, closing
# the window saves the options. Screenshots go to $SHOTS (default: ./screenshots).
#   tst_desktop.sh PROGRAM_DIR TESTS_DIR
set -u
prog_dir=$(cd "$1" && pwd)
tests_dir=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../check_lib.sh
. "$here/../check_lib.sh"
# shellcheck source=sni_lib.sh
. "$here/sni_lib.sh"

begin_session
fresh_home
export QT_QPA_PLATFORM=xcb
start_x_desktop
start_tray_host trayer
# The program in an X session without a session bus (with dbus-x11
# installed, D-Bus would start one of its own through the X server); the
# desktop keeps its own.
unset DBUS_SESSION_BUS_ADDRESS
buses_before=$(pgrep -x dbus-daemon | sort)
start_app app
icon=$(tray_icon_of quarlin-av)
check "the tray icon appears" test -n "$icon"
no_bus_started() { ! pgrep -x dbus-launch >/dev/null && [ "$(pgrep -x dbus-daemon | sort)" = "$buses_before" ]; }
check "no session bus is started for the program" no_bus_started
check "nothing is visible after start" not main_visible
import -window root "$shots/desktop-after-start.png"

# A second start ends at once and changes nothing.
before=$(cd "$work/home" && find . -type f -exec md5sum {} + | sort)
timeout 20 "$prog_dir/quarlin-av" >"$work/second.log" 2>&1
check "a second start exits at once with status 0" test $? -eq 0
check "a second start writes nothing" test "$before" = "$(cd "$work/home" && find . -type f -exec md5sum {} + | sort)"
check "a second start prints nothing" test ! -s "$work/second.log"
check "the first instance still runs" kill -0 "$app"

[ -n "$icon" ] && double_click_window "$icon"
check "a double-click on the tray icon shows the main window" wait_visible
sleep 0.3
win=$(main_window)
import -window root "$shots/desktop-window-shown.png"
[ -n "$win" ] && import -window "$win" "$shots/main-window.png"

# Minimised, it hides in the tray; a double-click on the icon brings it back.
check "the window manager runs" window_manager_alive
window_manager_alive || sed "s/^/  $VD_WM: /" "$work/x/$VD_WM.log"
[ -n "$win" ] && xdotool windowminimize "$win"
check "minimising hides the window in the tray" wait_hidden
[ -n "$icon" ] && double_click_window "$icon"
check "a double-click brings the minimised window back" wait_visible
win=$(main_window)

# Closing the window saves the options and ends the program.
rm -f "$work/home/Options/Options"
[ -n "$win" ] && xdotool windowactivate --sync "$win" key alt+F4
check "closing the window ends the program" wait_s 10 app_ended
check "closing the window writes the options file" \
  cmp -s "$work/home/Options/Options" <(printf 'Quarlin-AV Options\r\nAV_False\r\nSP_False\r\nRT_False\r\nDV_False\r\nSL_False\r\nML_False\r\n')
# Not closed: ended here, so the starts below are not taken for second ones.
kill -KILL "$app" 2>/dev/null; wait "$app" 2>/dev/null
app=""

# Right after start, a double-click with the right or the middle button shows
# the window too (real clicks on the real tray).
for button in 3 2; do
  start_app app-$button
  icon=$(tray_icon_of quarlin-av)
  sleep 0.3
  [ -n "$icon" ] && double_click_window "$icon" "$button"
  check "a double-click with button $button right after start shows the window" wait_s 3 main_visible
  end_app
done

# The titles the window system shows, on this real X server.
QT_QPA_PLATFORM=xcb "$tests_dir/tst_main_window" windowSystemTitles >"$work/titles.log" 2>&1
check "window titles are the program's own" grep -q '^PASS   : TstMainWindow::windowSystemTitles()' "$work/titles.log"
# The program list's two columns, moved by this window manager's wheel and keys.
QT_QPA_PLATFORM=xcb "$tests_dir/tst_main_window" pairedListsOnTheDesktop >"$work/paired.log" 2>&1
check "the program list's names and actions scroll together" \
  grep -q '^PASS   : TstMainWindow::pairedListsOnTheDesktop()' "$work/paired.log"
grep -q '^PASS   : TstMainWindow::pairedListsOnTheDesktop()' "$work/paired.log" || grep -v '^PASS' "$work/paired.log"

# The guard on a real desktop: a blocked program ends at once, an unknown one
# is asked about and runs on once allowed.
rm -rf "$work/home/Options"
mkdir -p "$work/home/Options" "$work/bin"
write_options True True False
# Only the test's own programs are looked at.
system_processes "$work/home/Options/SPList" quarlin-av quarlin-execguard xdotool import xwininfo xprop sleep awk \
  seq grep head tail cat sed sort tr kill basename readlink
printf 'desk-blocked\r\n' >"$work/home/Options/XList"
printf 'False\r\n' >"$work/home/Options/AList"
cp /bin/sleep "$work/bin/desk-blocked"
cp /bin/sleep "$work/bin/desk-unknown"
start_app guard
tray_icon_of quarlin-av >/dev/null
sleep 0.5
"$work/bin/desk-blocked" 600 >/dev/null 2>&1 &
blocked=$!
pids+=($blocked)
for i in $(seq 30); do kill -0 "$blocked" 2>/dev/null || break; sleep 0.01; done
ended_within_300ms() { ! kill -0 "$blocked" 2>/dev/null; }
check "a blocked program ends within 300 ms" ended_within_300ms
sleep 0.3
import -window root "$shots/guard-blocked-balloon.png"
kill -KILL "$blocked" 2>/dev/null; wait "$blocked" 2>/dev/null

"$work/bin/desk-unknown" 600 >/dev/null 2>&1 &
unknown=$!
pids+=($unknown)
wait_visible
dialog=$(main_window)
check "an unknown program opens the suspicious-program window" test -n "$dialog"
held() { [ "$(awk '{print $3}' /proc/"$unknown"/stat 2>/dev/null)" = T ]; }
check "the unknown program is held while the window is open" held
sleep 0.3
[ -n "$dialog" ] && import -window "$dialog" "$shots/guard-suspicious-program.png"
# "Add This Program To Good List And Close Window": 1920,1560 twips, 615 square.
[ -n "$dialog" ] && xdotool mousemove --window "$dialog" 148 124 click 1
wait_hidden
running() { [ "$(awk '{print $3}' /proc/"$unknown"/stat 2>/dev/null)" = S ]; }
check "once allowed the program runs on" running
end_app
check "the allowed program is saved on the list" grep -q desk-unknown "$work/home/Options/XList"
kill -KILL "$unknown" 2>/dev/null; wait "$unknown" 2>/dev/null

# A drive scan from the window: a fixture folder offered as the only drive,
# a virus found on it and deleted from the virus-detected window.
places=$(QT_QPA_PLATFORM=xcb "$tests_dir/tst_main_window" controlPlaces 2>&1 | awk '/PLACE/{print $(NF-2), $(NF-1), $NF}')
tab_xy=$(echo "$places" | awk '$1=="AntiVirusTab"{print $2, $3}')
drive_xy=$(echo "$places" | awk '$1=="SDrive_Button"{print $2, $3}')
check "the window's controls are placed" test -n "$tab_xy" -a -n "$drive_xy"
mkdir -p "$work/drive/programs"
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$work/drive/programs/desk-virus.exe"
printf 'MZ' >"$work/drive/clean.exe"
printf '31 22 8:2 / %s rw - ext4 /dev/sdb1 rw\n' "$work/drive" >"$work/mountinfo"
write_options False False False
QUARLIN_MOUNTINFO="$work/mountinfo" start_app scan
icon=$(tray_icon_of quarlin-av)
[ -n "$icon" ] && double_click_window "$icon"
wait_visible
win=$(main_window)
other_window() { # a visible window of the program's title other than the main window
  local w
  for w in $(xdotool search --onlyvisible --name '^Quarlin Anti-Virus$' 2>/dev/null); do
    [ "$w" != "$win" ] && [ "$w" != "${1:-}" ] && { echo "$w"; return 0; }
  done
  return 1
}
if [ -n "$win" ] && [ -n "$drive_xy" ]; then
  xdotool mousemove --window "$win" $tab_xy click 1
  sleep 0.3
  xdotool mousemove --window "$win" $drive_xy click 1
fi
drives=""
for i in $(seq 50); do drives=$(other_window) && break; sleep 0.1; done
check "the drive scan asks for the drive" test -n "$drives"
sleep 0.3
[ -n "$drives" ] && import -window "$drives" "$shots/scan-select-drive.png"
[ -n "$drives" ] && xdotool windowactivate --sync "$drives" key Return
virus=""
for i in $(seq 100); do virus=$(other_window "$drives") && break; sleep 0.1; done
check "the virus found opens the virus-detected window" test -n "$virus"
sleep 0.3
[ -n "$virus" ] && import -window "$virus" "$shots/scan-virus-detected.png"
# "Delete Virus": 120,1680 twips, 1215 x 495.
[ -n "$virus" ] && xdotool mousemove --window "$virus" 48 128 click 1
check "the virus is deleted from the virus-detected window" wait_for test ! -e "$work/drive/programs/desk-virus.exe"
check "the clean program stays" test -e "$work/drive/clean.exe"
sleep 0.5
[ -n "$win" ] && import -window "$win" "$shots/scan-drive-log.png"
end_app

# Ended during a long read: a drive holding one 100 GB (sparse) program; the
# end of the session (SIGTERM) three seconds into its scan; the program saves
# first and is gone within 2 s.
mkdir -p "$work/bigdrive"
truncate -s 100G "$work/bigdrive/big.exe"
printf '31 22 8:2 / %s rw - ext4 /dev/sdb1 rw\n' "$work/bigdrive" >"$work/mountinfo"
QUARLIN_MOUNTINFO="$work/mountinfo" start_app bigscan
icon=$(tray_icon_of quarlin-av)
[ -n "$icon" ] && double_click_window "$icon"
wait_visible
win=$(main_window)
if [ -n "$win" ] && [ -n "$drive_xy" ]; then
  xdotool mousemove --window "$win" $tab_xy click 1
  sleep 0.3
  xdotool mousemove --window "$win" $drive_xy click 1
fi
drives=""
for i in $(seq 50); do drives=$(other_window) && break; sleep 0.1; done
[ -n "$drives" ] && xdotool windowactivate --sync "$drives" key Return
sleep 3
reading() { [ "$(awk '/^rchar/{print $2}' /proc/"$app"/io 2>/dev/null || echo 0)" -gt 100000000 ]; }
check "ended during a long read: the scan is reading the 100 GB file" reading
rm -f "$work/home/Options/Options"
t0=$(date +%s%N)
kill -TERM "$app"
for i in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
t1=$(date +%s%N)
wait "$app" 2>/dev/null
app=""
ended_ms=$(( (t1 - t0) / 1000000 ))
echo "ended ${ended_ms} ms after SIGTERM during the read of a 100 GB file"
check "ended during a long read: gone within 2 s" test "$ended_ms" -lt 2000
check "ended during a long read: the options are written" test -e "$work/home/Options/Options"

# The exec guard (as root, watching a filesystem of the test's own only): a
# blocked program never starts and the balloon names it; with "Ask Before
# Unknown Programs Start" on, an unknown program is asked about before it
# runs, and allowing it lets it run and lists it "True".
xroot="$work/xroot"
mkdir -p "$xroot"
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o mode=0755 quarlin-desktop-test "$xroot" 2>/dev/null; then
  "$prog_dir/quarlin-execguard" --socket "$work/xg.sock" --test-root "$xroot" --deadline 20 >"$work/xg.log" 2>&1 &
  xg=$!
  pids+=($xg)
  cp /usr/bin/touch "$xroot/desk-xblocked"
  cp /usr/bin/touch "$xroot/desk-xunknown"
  write_options True False True
  printf 'True\r\n' >"$work/home/Options/AskBeforeRun"
  printf 'desk-xblocked\r\n' >"$work/home/Options/XList"
  printf 'False\r\n' >"$work/home/Options/AList"
  wait_for test -S "$work/xg.sock"
  QUARLIN_EXECGUARD_SOCKET="$work/xg.sock" start_app xapp
  tray_icon_of quarlin-av >/dev/null
  # Connected once the guard holds a blocked program's start.
  for i in $(seq 50); do
    "$xroot/desk-xblocked" "$work/xblocked-ran" 2>/dev/null
    [ $? -eq 126 ] && break
    rm -f "$work/xblocked-ran"
    sleep 0.1
  done
  "$xroot/desk-xblocked" "$work/xblocked-ran" 2>/dev/null
  status=$?
  check "exec guard: a blocked program is refused its start" test "$status" -eq 126
  check "exec guard: the blocked program never ran" test ! -e "$work/xblocked-ran"
  balloon() { # a visible window of the program's other than its dialogs: the balloon
    local w
    for w in $(xdotool search --onlyvisible --classname quarlin-av 2>/dev/null); do
      [ "$(xdotool getwindowname "$w" 2>/dev/null)" != "Quarlin Anti-Virus" ] || continue
      eval "$(xdotool getwindowgeometry --shell "$w")"
      [ $((WIDTH * HEIGHT)) -gt 4096 ] && return 0
    done
    return 1
  }
  check "exec guard: a balloon says so" wait_s 3 balloon
  import -window root "$shots/execguard-blocked-balloon.png"

  "$xroot/desk-xunknown" "$work/xunknown-ran" &
  unknown=$!
  pids+=($unknown)
  wait_visible
  dialog=$(main_window)
  check "exec guard: an unknown program is asked about" test -n "$dialog"
  check "exec guard: it has not run while asked about" test ! -e "$work/xunknown-ran"
  sleep 0.3
  [ -n "$dialog" ] && import -window "$dialog" "$shots/execguard-asked.png"
  [ -n "$dialog" ] && xdotool mousemove --window "$dialog" 148 124 click 1
  check "exec guard: allowed, it runs" wait_for test -e "$work/xunknown-ran"
  wait "$unknown" 2>/dev/null
  unknown=""
  end_app
  check "exec guard: allowed, it is listed \"True\"" \
    cmp -s <(paste -d' ' "$work/home/Options/XList" "$work/home/Options/AList") \
    <(printf 'desk-xblocked\r False\r\ndesk-xunknown\r True\r\n')
  kill -TERM "$xg"; wait "$xg" 2>/dev/null
  umount -l "$xroot"
  rm -f "$work/home/Options/AskBeforeRun"
else
  echo "SKIP   : exec guard (needs root to mount a filesystem of the test's own)"
fi

echo "screenshots: $shots"
finish
