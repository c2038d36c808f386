#!/usr/bin/env bash
# Run as root inside a copy of this machine that the package test made (an
# overlay over / in its own mount and network namespaces, chrooted): the
# package installed with dpkg as an administrator would, its timer's update
# from a server on 127.0.0.1, an ordinary user's scan, dpkg -V, purge.
#   on_a_machine.sh DEB VERSION
set -u
deb=$1
version=$2
# shellcheck source=../check_lib.sh
. "$(dirname "$0")/check_lib.sh"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
ip link set lo up

# A copy of a machine that had the package before starts without it.
if dpkg -s quarlin-av >/dev/null 2>&1; then dpkg -P quarlin-av >/dev/null 2>&1; fi
find /etc /usr /lib /var -xdev -name '*quarlin*' -print 2>/dev/null | sort >/tmp/before

dpkg -i "$deb" >/tmp/dpkg.log 2>&1
status=$?
check "dpkg installs it" test "$status" -eq 0
[ "$status" -eq 0 ] || sed 's/^/dpkg: /' /tmp/dpkg.log
touch /tmp/installed

# What the install made.
known() { getent "$@" >/dev/null; }
check "the machine's update has a system user of its own" known passwd _quarlin
owner() { stat -c %U:%G:%a "$1" 2>/dev/null; }
check "/var/lib/quarlin-av is that user's, readable by all" test "$(owner /var/lib/quarlin-av)" = _quarlin:_quarlin:755
conffiles=$(dpkg-query -W -f='${Conffiles}\n' quarlin-av | awk 'NF {print $1}' | sort | tr '\n' ' ')
check "the settings in /etc are conffiles" \
  test "$conffiles" = "/etc/quarlin-av/ExecGuardFailure /etc/quarlin-av/Options /etc/quarlin-av/SPList /etc/quarlin-av/UpdateKey /etc/quarlin-av/UpdateServer "
check "the update timer is enabled" test -L /etc/systemd/system/timers.target.wants/quarlin-update.timer
check "the exec guard is not" not test -e /etc/systemd/system/multi-user.target.wants/quarlin-execguard.service
units=/lib/systemd/system
for unit in quarlin-update.service quarlin-update.timer quarlin-execguard.service; do
  verified() { systemd-analyze verify --man=no "$units/$1" >/tmp/verify.log 2>&1 || { cat /tmp/verify.log; false; }; }
  check "systemd-analyze verifies $unit" verified "$unit"
done
exec_start=$(sed -n 's/^ExecStart=//p' "$units/quarlin-update.service")
unit_user=$(sed -n 's/^User=//p' "$units/quarlin-update.service")
check "the service updates the machine as its user" test "$exec_start $unit_user" = "/usr/lib/quarlin-av/quarlin-update --machine _quarlin"

# Before any server is set, the timer's run has nothing to do, and says so.
as_service() { setpriv --reuid="$unit_user" --regid="$unit_user" --clear-groups env -i PATH=/usr/bin:/bin $exec_start; }
as_service >/tmp/none.log 2>&1
status=$?
check "with no server set the timer's run ends with 3 (not a failure for its unit)" test "$status" -eq 3
check "and names the file to set" grep -q '/etc/quarlin-av/UpdateServer' /tmp/none.log

# An ordinary user, before the machine's first update: the shipped database.
user=qavuser
adduser --disabled-password --gecos '' --quiet "$user"
home=$(getent passwd "$user" | cut -d: -f6)
as_user() { setpriv --reuid="$user" --regid="$user" --init-groups env -i HOME="$home" PATH=/usr/bin:/bin "$@"; }
mkdir -p /srv/samples
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >/srv/samples/eicar.com
printf 'a virus only version 2 knows\n' >/srv/samples/new.bin
chmod -R a+rX /srv/samples
as_user quarlin-scan /srv/samples/eicar.com /srv/samples/new.bin >/tmp/scan1.log 2>&1
check "a user's scan with the shipped database finds EICAR" grep -q 'Virus: EICAR-Test-File' /tmp/scan1.log
check "and not yet the new virus" not grep -q 'Virus: Test.Version2' /tmp/scan1.log
check "quarlin-scan names its version" grep -qx "quarlin-scan $version" <(quarlin-scan --version)

# A signed server with version 2, on 127.0.0.1 of this namespace.
quarlin-db keygen /root/fleet.key >/dev/null
quarlin-db init /srv/q >/dev/null
quarlin-db add /srv/q --name Test.Version2 /srv/samples/new.bin >/dev/null
quarlin-db publish /srv/q --key /root/fleet.key >/dev/null
/usr/bin/python3 -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()' /srv/q /tmp/port >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do [ -s /tmp/port ] && break; sleep 0.1; done
# The administrator's one file (and the key beside it).
printf 'http://127.0.0.1:%s\n' "$(cat /tmp/port)" >/etc/quarlin-av/UpdateServer
cat /root/fleet.key.pub >>/etc/quarlin-av/UpdateKey

as_service >/tmp/update.log 2>&1
status=$?
check "the timer's command updates the machine" grep -qx 'Update OK' /tmp/update.log
[ "$status" -eq 0 ] || cat /tmp/update.log
check "to version 2" test "$(head -c 1 /var/lib/quarlin-av/Data/Version.qsm)" = 2
check "its files are the service user's" test "$(owner /var/lib/quarlin-av/Data/VBase.qsm)" = _quarlin:_quarlin:644
as_user quarlin-scan /srv/samples/new.bin >/tmp/scan2.log 2>&1
check "a user's scan finds the new virus at once" grep -q 'Virus: Test.Version2' /tmp/scan2.log
check "from the machine's database" grep -q '/var/lib/quarlin-av/Data' <(as_user quarlin-scan --version)
check "with no copy of its own" not test -e "$home/.local/share/quarlin-av/Data"
as_user quarlin-update >/tmp/user-update.log 2>&1
check "the user's own update finds the machine current" grep -qx 'Version OK' /tmp/user-update.log
check "and makes no copy either" not test -e "$home/.local/share/quarlin-av/Data"
check "nor takes the placeholder address as a server of its own" \
  not test -e "$home/.local/share/quarlin-av/Options/UpdateServer"
quarlin-update >/tmp/root-update.log 2>&1
check "root's quarlin-update is the machine's" grep -qx 'Version OK' /tmp/root-update.log
check "and leaves the service user's files" test "$(owner /var/lib/quarlin-av/Data)" = _quarlin:_quarlin:755
# Root never handles the server's answers as root: not in a folder of
# root's, nor through a link put in the folder's place.
chown root:root /var/lib/quarlin-av
quarlin-update >/tmp/root-owned.log 2>&1
check "root's update refuses a machine folder of root's" test "$?" -eq 1
check "and says why" grep -q "is root's" /tmp/root-owned.log
chown _quarlin:_quarlin /var/lib/quarlin-av
mv /var/lib/quarlin-av /var/lib/quarlin-av.real
ln -s /var/lib/quarlin-av.real /var/lib/quarlin-av
quarlin-update >/tmp/linked.log 2>&1
check "and a link in its place" grep -q 'is missing or not a folder' /tmp/linked.log
rm /var/lib/quarlin-av
mv /var/lib/quarlin-av.real /var/lib/quarlin-av
check "the user's start got the options new users start with" \
  cmp -s /etc/quarlin-av/SPList "$home/.local/share/quarlin-av/Options/SPList"

# The window, as the user starts it from the menu: it reads the machine's
# database, saves the user's options on the way out, and copies nothing.
install -d -m 0700 -o "$user" -g "$user" /tmp/runtime
setpriv --reuid="$user" --regid="$user" --init-groups env -i HOME="$home" PATH=/usr/bin:/bin \
  QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/runtime quarlin-av >/tmp/window.log 2>&1 &
window=$!
sleep 3
check "a first start holds the lock on the user's folder" test -e "$home/.local/share/quarlin-av/quarlin-av.lock"
kill -TERM "$window"
wait "$window"
status=$?
check "the user's window starts and ends cleanly" test "$status" -eq 0
[ "$status" -eq 0 ] || sed 's/^/quarlin-av: /' /tmp/window.log
check "it saved the user's options" test -s "$home/.local/share/quarlin-av/Options/Options"
check "and made no database of the user's" not test -e "$home/.local/share/quarlin-av/Data"

# A version signed by another key changes nothing.
quarlin-db keygen /root/other.key >/dev/null
quarlin-db add /srv/q --name Test.Version3 /srv/samples/eicar.com >/dev/null
quarlin-db publish /srv/q --key /root/other.key >/dev/null
as_service >/tmp/bad.log 2>&1
check "a version not signed by the machine's key is refused" grep -qx 'Update Error' /tmp/bad.log
check "and the machine stays at version 2" test "$(head -c 1 /var/lib/quarlin-av/Data/Version.qsm)" = 2
kill "$server" 2>/dev/null

# The exec guard fails closed where the administrator says so (and open as shipped).
guard=$(sed -n 's/^ExecStart=//p' "$units/quarlin-execguard.service")
mkdir -p /tmp/xgroot && mount -t tmpfs xg /tmp/xgroot
cp -p /etc/quarlin-av/ExecGuardFailure /tmp/failure.orig
for setting in open closed; do
  [ "$setting" = closed ] && echo closed >/etc/quarlin-av/ExecGuardFailure
  timeout -s TERM 2 "$guard" --socket /tmp/xg.sock --test-root /tmp/xgroot >/tmp/xg-$setting.log 2>&1
done
cp -p /tmp/failure.orig /etc/quarlin-av/ExecGuardFailure
umount /tmp/xgroot
check "the exec guard fails open as shipped" not grep -q "failing closed" /tmp/xg-open.log
check "and closed where /etc/quarlin-av/ExecGuardFailure says so" grep -q "failing closed" /tmp/xg-closed.log
grep -q "failing closed" /tmp/xg-closed.log || cat /tmp/xg-closed.log

# Nothing the package owns changed: only the two settings this test wrote.
dpkg -V quarlin-av >/tmp/verify-dpkg.log 2>&1
changed=$(awk '{print $NF}' /tmp/verify-dpkg.log | sort | tr '\n' ' ')
check "dpkg -V finds only the settings the administrator changed" \
  test "$changed" = "/etc/quarlin-av/UpdateKey /etc/quarlin-av/UpdateServer "
[ "$changed" = "/etc/quarlin-av/UpdateKey /etc/quarlin-av/UpdateServer " ] || cat /tmp/verify-dpkg.log
written=$(find /usr /lib/systemd /etc/quarlin-av -newer /tmp/installed -not -name UpdateServer -not -name UpdateKey 2>/dev/null)
check "the updates wrote nothing under /usr, the units or the settings" test -z "$written"
[ -z "$written" ] || echo "$written"

# Removed, the programs and units go and nothing runs them; the machine's
# database and settings stay. Purged, nothing is left.
dpkg -r quarlin-av >/tmp/remove.log 2>&1
installed() { dpkg -s quarlin-av 2>/dev/null | grep -qx 'Status: install ok installed'; }
check "dpkg removes it" not installed
check "the units are gone" not test -e "$units/quarlin-update.timer"
check "the machine's database stays until purge" test -d /var/lib/quarlin-av/Data
dpkg -P quarlin-av >/tmp/purge.log 2>&1
check "dpkg purges it" not dpkg -s quarlin-av >/dev/null 2>&1
deluser --quiet --remove-home "$user" >/dev/null 2>&1
find /etc /usr /lib /var -xdev -name '*quarlin*' -print 2>/dev/null | sort >/tmp/after
check "purge leaves no file of it" cmp -s /tmp/before /tmp/after
cmp -s /tmp/before /tmp/after || diff /tmp/before /tmp/after
check "nor its user" not known passwd _quarlin
check "nor its group" not known group _quarlin
leftover=$(grep -rl quarlin /etc/systemd /var/lib/systemd 2>/dev/null)
check "nor a trace of its units" test -z "$leftover"
[ -z "$leftover" ] || echo "$leftover"

finish
