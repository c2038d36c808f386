#!/usr/bin/env bash
# Installs what is missing, builds, and makes the Debian package in
# build/package/ (quarlin-av_<version>_<architecture>.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
cpack -G DEB -B package
ls -1 "$PWD"/package/*.deb
