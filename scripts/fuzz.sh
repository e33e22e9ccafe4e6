#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, the address and undefined-behaviour sanitizers, and
# runs each from its seed corpus for a while: the test command runs them for a few seconds so
# they keep building and their seeds keep passing; run longer to hunt.
# Usage: scripts/fuzz.sh [BUILD_DIR [SECONDS]]   (defaults: build-fuzz, 5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-fuzz}
seconds=${2:-5}

cmake -S "$top" --preset fuzz -B "$build" >/dev/null
# The list is tests/fuzz/targets.txt, as the build has it.
mapfile -t targets < <(grep -E '^[a-z0-9_]+$' "$top/tests/fuzz/targets.txt")
cmake --build "$build" --target fuzz_targets

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in "${targets[@]}"; do
  seeds=$top/tests/data/fuzz/$target
  [ "$target" = extraction ] && seeds=$top/tests/data
  mkdir -p "$corpus/$target"
  # New inputs go to the scratch corpus, never into the seeds.
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=10 "$corpus/$target" "$seeds" >"$corpus/$target.log" 2>&1 ||
    { tail -n 40 "$corpus/$target.log" >&2; echo "fuzz: fuzz_$target failed" >&2; exit 1; }
  echo "fuzz: fuzz_$target $(grep -o '#[0-9]*.*DONE.*' "$corpus/$target.log" | tail -n 1)"
done
