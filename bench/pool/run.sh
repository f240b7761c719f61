#!/bin/sh
# Builds and runs the pool benchmark.
# Usage: bench/pool/run.sh [seconds per round] [rounds]
# BUILD_DIR selects the build tree (default: build beside this repository's CMakeLists.txt).
set -e
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target bench_pool kws_test_worker >/dev/null
exec "$build/bench/bench_pool" --seconds "${1:-1}" --rounds "${2:-5}"
