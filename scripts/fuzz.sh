#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, the address and undefined-behaviour sanitizers, and
# runs each from its seed corpus for a while: the test command runs them for a few seconds so
# they keep building and their seeds keep passing; run longer to hunt. A target is one process,
# so as many run at once as there are cores.
# Usage: scripts/fuzz.sh [BUILD_DIR [SECONDS]]   (defaults: build-fuzz, 5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-fuzz}
seconds=${2:-5}

# The list is tests/fuzz/targets.txt, as the build has it.
mapfile -t targets < <(grep -E '^[a-z0-9_]+$' "$top/tests/fuzz/targets.txt")
cmake -S "$top" --preset fuzz -B "$build" >/dev/null
# Niced: the test command runs tests beside this build, and they keep their pace.
nice -n 10 cmake --build "$build" --target fuzz_targets

corpus=$(mktemp -d)
declare -A target_of=()
cleanup() {
  local pid
  for pid in "${!target_of[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait
  rm -rf "$corpus"
}
trap cleanup EXIT
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=0
# finish_one: waits for the next target to end and reports it.
finish_one() {
  local pid code=0 target
  wait -n -p pid "${!target_of[@]}" || code=$?
  target=${target_of[$pid]}
  unset "target_of[$pid]"
  if ((code == 0)); then
    echo "fuzz: fuzz_$target $(grep -o '#[0-9]*.*DONE.*' "$corpus/$target.log" | tail -n 1)"
  else
    tail -n 40 "$corpus/$target.log" >&2
    echo "fuzz: fuzz_$target failed" >&2
    failed=1
  fi
}
for target in "${targets[@]}"; do
  ((${#target_of[@]} < $(nproc))) || finish_one
  seeds=$top/tests/data/fuzz/$target
  [ "$target" = extraction ] && seeds=$top/tests/data
  mkdir -p "$corpus/$target"
  # New inputs go to the scratch corpus, never into the seeds.
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=10 "$corpus/$target" "$seeds" >"$corpus/$target.log" 2>&1 &
  target_of[$!]=$target
done
while ((${#target_of[@]})); do finish_one; done
((failed == 0))
