#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
# The desktop and package tests are left out where their tools are missing: here they must run.
for t in tst_desktop tst_desktop_xfwm4 tst_desktop_sni tst_desktop_xfce tst_desktop_wayland tst_package; do
  ctest -N -R "^$t\$" | grep -q "Total Tests: 1" || { echo "test.sh: $t was not set up (its tools are missing)" >&2; exit 1; }
done
ctest --output-on-failure -j "$(nproc)"
