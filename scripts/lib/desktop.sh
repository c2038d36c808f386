# A virtual X desktop with a window manager and a tray host, for machines
# without a display and for the desktop tests. Source this file. The
# servers run in their own session, so a Ctrl-C meant for the program does
# not take the display away from under it before it has saved.
#   start_x_server DIR          starts Xvfb alone; exports DISPLAY
#   start_virtual_desktop DIR   starts Xvfb, the window manager ($VD_WM: openbox,
#                               or xfwm4) and trayer; exports DISPLAY
#   start_window_manager DIR    the window manager alone, on $VD_BUS if set
#   start_trayer DIR            the tray host alone
#   window_manager_alive        whether the window manager still runs and manages the screen
#   stop_virtual_desktop        ends them
#   tray_icon_of NAME           the window id of NAME's tray icon (waits for it)
#   double_click_window ID [BUTTON]  double-clicks the middle of a window (button 1 by default)

VD_PIDS=()

# Starts Xvfb on a free display and exports DISPLAY.
start_x_server() {
  local dir=$1
  mkdir -p "$dir"
  local fifo="$dir/displayfd"
  rm -f "$fifo"
  mkfifo "$fifo"
  setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >"$dir/xvfb.log" 2>&1 &
  VD_PIDS+=($!)
  local num
  read -r -t 20 num <"$fifo" || { echo "Xvfb did not start" >&2; return 1; }
  rm -f "$fifo"
  export DISPLAY=":$num"
}

start_virtual_desktop() {
  local dir=$1
  start_x_server "$dir" || return 1
  start_window_manager "$dir" || return 1
  start_trayer "$dir"
}

start_trayer() {
  local dir=$1
  setsid trayer --edge top --align right --widthtype request --heighttype pixel --height 32 \
    --SetDockType true --transparent false >"$dir/trayer.log" 2>&1 &
  VD_PIDS+=($!)
  local i
  for i in $(seq 100); do
    xdotool search --class trayer >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the tray host did not start" >&2
  return 1
}

# Minimising, closing with Alt+F4 and activating a window all go through the
# window manager: the desktop is ready once it says it manages the screen.
# A manager that died while starting (a loaded machine) is started again once.
VD_WM_PID=""
VD_WM=${VD_WM:-openbox}
start_window_manager() {
  local dir=$1 attempt i
  for attempt in 1 2; do
    case "$VD_WM" in
      # xfwm4 reads its settings over a session bus: the virtual desktop's
      # ($VD_BUS), or one of its own; never the bus the environment names,
      # which may be gone or be the user's own desktop.
      xfwm4)
        local bus=${VD_BUS:-}
        if [ -z "$bus" ]; then
          dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$dir/wm-bus.address" 4>"$dir/wm-bus.pid"
          VD_PIDS+=("$(cat "$dir/wm-bus.pid")")
          bus=$(cat "$dir/wm-bus.address")
        fi
        DBUS_SESSION_BUS_ADDRESS=$bus setsid xfwm4 --compositor=off >>"$dir/$VD_WM.log" 2>&1 & ;;
      *) setsid openbox >>"$dir/$VD_WM.log" 2>&1 & ;;
    esac
    VD_WM_PID=$!
    VD_PIDS+=($VD_WM_PID)
    for i in $(seq 200); do
      window_manager_ready && return 0
      kill -0 "$VD_WM_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$VD_WM_PID" 2>/dev/null && break
  done
  echo "the window manager ($VD_WM) did not start:" >&2
  sed 's/^/  /' "$dir/$VD_WM.log" >&2
  return 1
}

window_manager_ready() {
  xprop -root _NET_SUPPORTED 2>/dev/null | grep -q '_NET_ACTIVE_WINDOW' &&
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

# Whether the window manager still runs and manages the screen.
window_manager_alive() {
  [ -n "$VD_WM_PID" ] && kill -0 "$VD_WM_PID" 2>/dev/null && window_manager_ready
}

stop_virtual_desktop() {
  local p
  for p in "${VD_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${VD_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  VD_PIDS=()
}

# The smallest window of the class: the tray icon (balloons and the main
# window are larger).
tray_icon_of() {
  local name=$1 i w best area bestarea
  for i in $(seq 100); do
    best=""
    bestarea=999999
    for w in $(xdotool search --classname "$name" 2>/dev/null); do
      read -r area < <(xwininfo -id "$w" 2>/dev/null | awk '/Width:/{w=$2} /Height:/{h=$2} /Map State: IsViewable/{v=1} END{if (v) print w*h; else print 999999}')
      if [ "$area" -lt "$bestarea" ]; then best=$w; bestarea=$area; fi
    done
    if [ -n "$best" ] && [ "$bestarea" -lt 4096 ]; then echo "$best"; return 0; fi
    sleep 0.1
  done
  return 1
}

double_click_window() {
  local id=$1 button=${2:-1}
  eval "$(xdotool getwindowgeometry --shell "$id")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click --repeat 2 --delay 80 "$button"
}
