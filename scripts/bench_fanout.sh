#!/usr/bin/env bash
# Fan-out benchmark; the program is bench/fanout_bench.py (--help lists its options).
exec python3 "$(dirname "${BASH_SOURCE[0]}")/../bench/fanout_bench.py" "$@"
