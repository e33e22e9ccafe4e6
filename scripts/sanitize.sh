#!/usr/bin/env bash
# Builds the launcher, its tools and its tests with the address and undefined-behaviour
# sanitizers and runs the unit and window tests (not the end-to-end ones, whose nginx and
# real-time budgets are for the normal build). The processes the tests start are instrumented
# too, so a fault in the publishing tool or an update run fails its test.
# Usage: scripts/sanitize.sh [BUILD_DIR]   (default: build-sanitize)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-sanitize}

cmake -S "$top" --preset asan -B "$build" >/dev/null
# Niced: the test command runs tests beside this build, and they keep their pace.
nice -n 10 cmake --build "$build"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
(cd "$build" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 900 -LE e2e -j "$(nproc)")
