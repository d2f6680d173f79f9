#!/bin/sh
# Builds the tests labelled "concurrent" (those that run code on several threads; the process
# tests among them start a server built the same way) with ThreadSanitizer in <build-dir> and
# runs them, one test case per process.
# Usage: scripts/tsan.sh <build-dir>
set -eu
if [ $# -ne 1 ]; then
    echo "usage: $0 <build-dir>" >&2
    exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWHEEL_SANITIZE=thread -DTARNWHEEL_BENCH=OFF >/dev/null
ninja -C "$build_dir" -j2 concurrent_tests

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$source_dir/scripts/tsan.supp ${TSAN_OPTIONS:-}"
ctest --test-dir "$build_dir" -L concurrent --output-on-failure
