#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS_EACH]   (default 60)
# Corpora grow in build-fuzz/corpus/<target>, seeded from fuzz/seeds/<target>;
# a crash leaves its input in build-fuzz/ and ends the script with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQAV_FUZZ=ON -DQAV_TESTS=OFF -DQAV_BENCH=OFF >/dev/null
targets=(fuzz_item_rule fuzz_options fuzz_desktop_entry fuzz_wildcard fuzz_shown_name)
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
status=0
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  mkdir -p "$corpus"
  log=build-fuzz/$t.log
  if (cd build-fuzz && "./fuzz/$t" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$PWD/$t-" \
        "$PWD/corpus/$t" "$OLDPWD/fuzz/seeds/$t") >"$log" 2>&1; then
    runs=$(grep -o 'Done [0-9]* runs' "$log" | tail -n 1)
    echo "$t: ok (${runs:-no summary})"
  else
    echo "$t: FAILED, see $log"
    status=1
  fi
done
exit $status
