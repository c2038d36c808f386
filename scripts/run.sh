#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quarlin Anti-Virus from the
# build folder (its Data/ and Options/ are beside the program there).
# Without a display it starts a virtual X server with a tray host first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
prog=build/bin/quarlin-av

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Quarlin Anti-Virus starts in the notification area: double-click its icon to open the window."
  exec "$prog"
fi

. scripts/lib/desktop.sh
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR=$PWD/build/run-desktop/runtime
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi
shots=build/screenshots
mkdir -p "$shots"
start_virtual_desktop build/run-desktop
echo "No display found: started a virtual X server ($DISPLAY) with a window manager and a tray host."
QT_QPA_PLATFORM=xcb "$prog" &
app=$!
trap 'kill -TERM "$app" 2>/dev/null; wait "$app" 2>/dev/null; stop_virtual_desktop' EXIT
trap 'exit 0' INT TERM
if icon=$(tray_icon_of quarlin-av); then
  echo "Quarlin Anti-Virus is running in the virtual tray; double-clicking its icon ..."
  double_click_window "$icon"
  sleep 1
  import -window root "$shots/run-screen.png"
  echo "Screenshot of the virtual screen with the main window: $shots/run-screen.png"
else
  echo "The tray icon did not appear; see the program's messages above." >&2
fi
echo "The program runs until you press Ctrl-C (its options and lists are saved then)."
wait "$app"
