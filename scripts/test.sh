#!/usr/bin/env bash
# Sets up, builds and runs every test: the default build, the build without the
# dictionary, the event hub under ThreadSanitizer and, where clang exists, the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh
jobs=$(nproc)

run_suite() {  # build-dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

run_suite build/test -DTARNWHEEL_BENCH=ON
run_suite build/test-nodict -DTARNWHEEL_WITH_DICTIONARY=OFF
./scripts/tsan_hub.sh build/tsan
./scripts/fuzz.sh build/fuzz
