#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test headless: the unit and end-to-end tests
# here, the unit and window tests again under the sanitizers, a few seconds of each fuzz target,
# the Windows layer under Wine, then the cross-built Windows launcher end to end under Wine (the
# first run on a machine builds the Windows SDK, which later runs reuse).
# Usage: scripts/test.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

bash "$top/scripts/packages.sh"
cmake -S "$top" --preset release -B "$build"
cmake --build "$build"
(cd "$build" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 600)
bash "$top/scripts/sanitize.sh" "$build-sanitize"
bash "$top/scripts/fuzz.sh" "$build-fuzz" 5
bash "$top/scripts/windows-layer-test.sh" "$build"
bash "$top/scripts/windows-test.sh" "$build"
