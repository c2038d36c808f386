#!/usr/bin/env bash
# The Debian package: built from the build folder with CPack, checked with
# lintian, then installed, used, removed and purged by dpkg on a copy of
# this machine that only the test sees: an overlay over / in mount and
# network and PID namespaces of its own (on_a_machine.sh runs there). The
# machine's own files and packages are never touched.
#   tst_package.sh BUILD_DIR VERSION
set -u
build=$(cd "$1" && pwd)
version=$2

[ "$(id -u)" -eq 0 ] || { echo "SKIP   : installing on a copy of the machine needs root"; exit 77; }

# shellcheck source=../check_lib.sh
. "$(dirname "$0")/../check_lib.sh"
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# Build it.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -n 1)
check "the package is built" test -n "$deb"
[ -n "$deb" ] || { cat "$work/cpack.log"; exit 1; }
check "the package is named quarlin-av_<version>_<architecture>.deb" \
  test "$(basename "$deb")" = "quarlin-av_${version}_$(dpkg --print-architecture).deb"

# Lintian: no errors (and what else it says, for the log).
lintian --tag-display-limit 0 --fail-on error "$deb" >"$work/lintian.log" 2>&1
lintian_status=$?
sed 's/^/lintian: /' "$work/lintian.log" | grep -v 'root privileges'
check "lintian finds no errors" test "$lintian_status" -eq 0

# What it holds and what it needs.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
holds() { grep -qx "$1" "$work/contents"; }
missing=""
for f in /usr/bin/quarlin-av /usr/bin/quarlin-scan /usr/bin/quarlin-update /usr/bin/quarlin-db \
  /usr/lib/quarlin-av/quarlin-av /usr/lib/quarlin-av/quarlin-scan /usr/lib/quarlin-av/quarlin-update \
  /usr/lib/quarlin-av/quarlin-execguard /lib/systemd/system/quarlin-execguard.service \
  /lib/systemd/system/quarlin-update.service /lib/systemd/system/quarlin-update.timer \
  /usr/share/quarlin-av/Data/VBase.qsm /usr/share/quarlin-av/Data/VNames.qsm /usr/share/quarlin-av/Data/Version.qsm \
  /etc/quarlin-av/Options /etc/quarlin-av/SPList /etc/quarlin-av/UpdateServer /etc/quarlin-av/UpdateKey \
  /usr/share/applications/quarlin-av.desktop /usr/share/icons/hicolor/scalable/apps/quarlin-av.svg \
  /usr/share/metainfo/org.quarlin.AntiVirus.metainfo.xml \
  /usr/share/man/man1/quarlin-av.1.gz /usr/share/man/man1/quarlin-scan.1.gz /usr/share/man/man1/quarlin-update.1.gz \
  /usr/share/man/man1/quarlin-db.1.gz /usr/share/man/man1/quarlin-quarantine.1.gz \
  /usr/bin/quarlin-quarantine /usr/lib/quarlin-av/quarlin-quarantine \
  /usr/share/man/man8/quarlin-execguard.8.gz /usr/share/doc/quarlin-av/copyright /usr/share/doc/quarlin-av/changelog.gz \
  /usr/share/doc/quarlin-av/README.md /usr/share/doc/quarlin-av/update-server.md; do
  holds "$f" || missing="$missing $f"
done
[ -z "$missing" ] || echo "missing:$missing"
check "it holds the programs, the data, the desktop files and the manual pages" test -z "$missing"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
needs() { echo "$depends" | grep -q "$1"; }
check "its dependencies name the libraries the programs use" needs 'libqt6widgets6 (>= '
check "its dependencies name the platform plugins Qt loads" needs 'qt6-qpa-plugins'
check "its dependencies name libdeflate" needs 'libdeflate0'
check "its dependencies name adduser and deb-systemd-helper's package" needs 'adduser, init-system-helpers'
# Nothing of the build is in it.
check "it holds nothing else" not grep -qv -e '^/usr/' -e '^/etc/quarlin-av/' -e '^/lib/systemd/system/' -e '^/$' -e '^/etc/$' \
  -e '^/lib/$' -e '^/lib/systemd/$' "$work/contents"

# The desktop files, as the desktop reads them.
root="$work/root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
if command -v desktop-file-validate >/dev/null; then
  check "the desktop entry is valid" desktop-file-validate "$root/usr/share/applications/quarlin-av.desktop"
fi
if command -v appstreamcli >/dev/null; then
  metainfo_valid() { appstreamcli validate --no-net "$root/usr/share/metainfo/org.quarlin.AntiVirus.metainfo.xml" >/dev/null 2>&1; }
  check "the AppStream metainfo is valid" metainfo_valid
fi
check "the service runs the installed exec guard" \
  grep -qx 'ExecStart=/usr/lib/quarlin-av/quarlin-execguard' "$root/lib/systemd/system/quarlin-execguard.service"

# On a copy of the machine.
here=$(cd "$(dirname "$0")" && pwd)
# A PID namespace of its own too: nothing started there outlives the test.
unshare --mount --net --pid --fork --kill-child --propagation private bash -c '
  set -e
  work=$1
  mkdir -p "$work/layer"
  mount -t tmpfs -o mode=0755 tmpfs "$work/layer"
  mkdir "$work/layer/upper" "$work/layer/work" "$work/layer/machine"
  m=$work/layer/machine
  mount -t overlay overlay -o lowerdir=/,upperdir="$work/layer/upper",workdir="$work/layer/work" "$m"
  mount -t proc proc "$m/proc"
  mount --rbind /dev "$m/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$m/run"
  mount -t tmpfs -o mode=1777 tmpfs "$m/tmp"
  mkdir "$m/tmp/t"
  cp "$2" "$m/tmp/t/quarlin-av.deb"
  cp "$3/on_a_machine.sh" "$3/../check_lib.sh" "$m/tmp/t/"
  chroot "$m" /tmp/t/on_a_machine.sh /tmp/t/quarlin-av.deb "$4"
' on-a-machine "$work" "$deb" "$here" "$version"
machine=$?

finish && [ "$machine" -eq 0 ]
