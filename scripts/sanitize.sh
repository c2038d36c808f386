#!/usr/bin/env bash
# Runs the test suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the threaded parts (list loading, the scans, processes) with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
supp=$PWD/scripts/sanitizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# die_after_fork=0: the tests start servers and programs (fork and exec) from a threaded process.
export TSAN_OPTIONS=suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1:die_after_fork=0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: every test"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQAV_SANITIZE=address,undefined \
  -DQAV_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ctest --output-on-failure -j "$jobs")

echo "== ThreadSanitizer: the tests of work off the UI thread (label \"threaded\")"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQAV_SANITIZE=thread \
  -DQAV_BENCH=OFF >/dev/null
threaded=$(cd build-tsan && ctest -N -L threaded | awk '$1 == "Test" && $2 ~ /^#/ {print $3}')
cmake --build build-tsan -j "$jobs" --target $threaded
(cd build-tsan && ctest --output-on-failure -j "$jobs" -L threaded)
