#!/bin/sh
# Builds and runs the desktop program benchmark (bench/desktop_bench.cpp).
#
#   bench/desktop_bench.sh                                # everything
#   bench/desktop_bench.sh startup [counts=0,10000] [runs=5]
#   bench/desktop_bench.sh idle [downloads=100] [seconds=60]
#   bench/desktop_bench.sh stall [downloads=1000] [seconds=60]
#
# BUILD_DIR picks the build folder (default: build). TVF_BENCH_KEEP=1 keeps
# the temporary homes and program logs.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
nice -n 10 ninja -C "$build" -j2 desktop_bench
exec "$build/tests/gtk/desktop_bench" "$@"
