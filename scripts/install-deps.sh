#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libqt6svg6 qt6-svg-dev
  libdeflate-dev libproc2-dev libssl-dev libsqlite3-dev liblmdb-dev
  xvfb xauth openbox trayer xdotool x11-utils imagemagick
  dbus-daemon dbus-bin dbus-x11 libglib2.0-bin lxqt-panel dunst xfwm4 librsvg2-common xfce4-panel xfce4-notifyd
  sway waybar qt6-wayland wtype grim procps
  lintian dpkg-dev file desktop-file-utils appstream
  adduser init-system-helpers systemd iproute2 util-linux
  nginx-light python3 fonts-liberation
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
