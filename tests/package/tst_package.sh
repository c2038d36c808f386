#!/usr/bin/env bash
# The Debian package: built from the build folder with CPack, checked with
# lintian, installed with dpkg into a folder of the test's own (never into
# the machine), and its installed programs run there, as root and as a
# user who cannot write the installed folder.
#   tst_package.sh BUILD_DIR VERSION
set -u
build=$(cd "$1" && pwd)
version=$2

[ "$(id -u)" -eq 0 ] || { echo "SKIP   : installing with dpkg --root needs root"; exit 77; }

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
  /usr/lib/quarlin-av/Data/VBase.qsm /usr/lib/quarlin-av/Data/VNames.qsm /usr/lib/quarlin-av/Data/Version.qsm \
  /usr/lib/quarlin-av/Options/Options /usr/lib/quarlin-av/Options/SPList /usr/lib/quarlin-av/Options/UpdateServer \
  /usr/share/applications/quarlin-av.desktop /usr/share/icons/hicolor/scalable/apps/quarlin-av.svg \
  /usr/share/metainfo/org.quarlin.AntiVirus.metainfo.xml \
  /usr/share/man/man1/quarlin-av.1.gz /usr/share/man/man1/quarlin-scan.1.gz /usr/share/man/man1/quarlin-update.1.gz \
  /usr/share/man/man1/quarlin-db.1.gz \
  /usr/share/man/man8/quarlin-execguard.8.gz /usr/share/doc/quarlin-av/copyright /usr/share/doc/quarlin-av/changelog.gz; do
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

# Install it into a folder of its own.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/var/log"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends -i "$deb" >"$work/dpkg.log" 2>&1
check "dpkg installs it" grep -q 'Setting up quarlin-av' "$work/dpkg.log"
installed() { dpkg --root="$root" -s quarlin-av 2>/dev/null | grep -qx 'Status: install ok installed'; }
check "dpkg knows it as installed" installed

printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$work/eicar.com"
chmod 644 "$work/eicar.com"
"$root/usr/bin/quarlin-scan" "$work/eicar.com" >"$work/scan.log" 2>&1
status=$?
check "the installed quarlin-scan finds the EICAR file" grep -q 'Virus: EICAR-Test-File' "$work/scan.log"
check "and exits with 1" test "$status" -eq 1
check "the installed quarlin-scan names its version" \
  grep -qx "quarlin-scan $version" <("$root/usr/bin/quarlin-scan" --version)

# A user who cannot write the installed folder: the scanner reads the
# shipped database, and once quarlin-update has made the user's own copy
# (and the user's updates changed it), the scanner reads that one.
mkdir -p "$work/user"
chown 65534:65534 "$work/user"
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$work/user" PATH=/usr/bin:/bin "$@"; }
as_user "$root/usr/bin/quarlin-scan" "$work/eicar.com" >"$work/user-scan.log" 2>&1
check "a user's scan with the installed database finds the EICAR file" \
  grep -q 'Virus: EICAR-Test-File' "$work/user-scan.log"
as_user "$root/usr/bin/quarlin-update" --server http://127.0.0.1:9 --timeout 2 >/dev/null 2>&1
copy="$work/user/.local/share/quarlin-av"
check "quarlin-update gives the user a copy of the program folder" test -s "$copy/Data/VBase.qsm"
printf 'a file only the update knows\n' >"$work/own.com"
chmod 644 "$work/own.com"
crc=$(python3 -c 'import sys, zlib; c = zlib.crc32(open(sys.argv[1], "rb").read()); print(c - 2**32 if c >= 2**31 else c)' "$work/own.com")
printf '%s\r\n' "$crc" >>"$copy/Data/VBase.qsm"
printf 'Own-Test-Signature\r\n' >>"$copy/Data/VNames.qsm"
as_user "$root/usr/bin/quarlin-scan" "$work/own.com" >"$work/own-scan.log" 2>&1
check "a user's scan reads the user's updated database" grep -q 'Virus: Own-Test-Signature' "$work/own-scan.log"

# The desktop files, as the desktop reads them.
if command -v desktop-file-validate >/dev/null; then
  check "the desktop entry is valid" desktop-file-validate "$root/usr/share/applications/quarlin-av.desktop"
fi
if command -v appstreamcli >/dev/null; then
  metainfo_valid() { appstreamcli validate --no-net "$root/usr/share/metainfo/org.quarlin.AntiVirus.metainfo.xml" >/dev/null 2>&1; }
  check "the AppStream metainfo is valid" metainfo_valid
fi
check "the service runs the installed exec guard" \
  grep -qx 'ExecStart=/usr/lib/quarlin-av/quarlin-execguard' "$root/lib/systemd/system/quarlin-execguard.service"

finish
