#!/bin/sh
# Builds every test that runs code on several threads with ThreadSanitizer in <build-dir>
# (the process tests among them start a server built the same way) and runs each one.
# Usage: scripts/tsan.sh <build-dir>
set -eu
if [ $# -ne 1 ]; then
    echo "usage: $0 <build-dir>" >&2
    exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1
tests="event_hub_test ws_server_test published_event_test http_server_test ipc_client_test metrics_endpoint_test"

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWHEEL_SANITIZE=thread -DTARNWHEEL_BENCH=OFF >/dev/null
# shellcheck disable=SC2086  # the list is meant to split
ninja -C "$build_dir" -j2 $tests

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$source_dir/scripts/tsan.supp ${TSAN_OPTIONS:-}"
status=0
for test in $tests; do
    echo "tsan.sh: $test"
    "$build_dir/tests/$test" --gtest_brief=1 || { echo "tsan.sh: $test failed" >&2; status=1; }
done
exit $status
