#!/usr/bin/env bash
# Sets up, builds and runs every test: the default build, the build without the
# dictionary, the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (with
# assertions on), the concurrent tests under ThreadSanitizer and, where clang exists, the fuzzers.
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
ASAN_OPTIONS="halt_on_error=1 ${ASAN_OPTIONS:-}" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}" \
  run_suite build/asan -DTARNWHEEL_SANITIZE=address,undefined
./scripts/tsan.sh build/tsan
./scripts/fuzz.sh build/fuzz
