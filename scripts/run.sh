#!/usr/bin/env bash
# Installs what is missing, builds, and scans a small demo folder with the
# command-line scanner: the standard anti-virus test file in three spellings
# among harmless programs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/tools"
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
printf '%s' "$eicar" > "$demo/eicar.com"
printf '%s\n' "$eicar" > "$demo/tools/eicar-lf.exe"
printf '%s\r\n' "$eicar" > "$demo/tools/eicar-crlf.exe"
cp /bin/true "$demo/true.exe"
cp /bin/ls "$demo/tools/ls.exe"
echo "Scanning $demo:"
set +e
build/bin/quarlin-scan --all "$demo"
status=$?
set -e
echo "(exit status $status: 0 clean, 1 virus found, 2 error)"
[ "$status" -le 1 ]
