#!/bin/sh
# Builds and runs the batch queue benchmark.
# Usage: bench/queue/run.sh [--storage files|postgres] [folder on the disk to measure] [seconds per figure]
set -e
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target bench_queue >/dev/null
storage=""
if [ "${1:-}" = "--storage" ]; then storage="--storage $2"; shift 2; fi
exec "$build/bench/bench_queue" $storage "${1:-}" "${2:-3}"
