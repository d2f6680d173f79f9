#!/bin/sh
# Builds the event hub test with ThreadSanitizer in its own tree, <build-dir>/tsan_hub, and runs it.
# Usage: scripts/tsan_hub.sh <build-dir>
set -eu
if [ $# -ne 1 ]; then
    echo "usage: $0 <build-dir>" >&2
    exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
tsan_dir="$1/tsan_hub"
cmake -S "$source_dir" -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWHEEL_SANITIZE=thread -DTARNWHEEL_BENCH=OFF >/dev/null
ninja -C "$tsan_dir" -j2 event_hub_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "$tsan_dir/tests/event_hub_test"
