#!/usr/bin/env bash
# A real update run against nginx on loopback, next to the same work done by curl, openssl dgst,
# unzip and cp, for packages of 64 MiB, 1 GiB and 4 GiB unless other sizes in MiB are given: both
# times, their ratio and the run's peak RSS (which must not grow with the package). Target at
# 4 GiB: the run within 0.25x of the pipeline.
# Usage: benchmarks/update_run.sh [BUILD_DIR [MIB...]]   (needs five times the largest size of
# free space in TMPDIR)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
. "$top/scripts/lib/bench_namespace.sh"
seconds() { date +%s.%N; }

sizes=("${@:2}")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 1024 4096)
for mib in "${sizes[@]}"; do
  rm -rf "$work/tree" "$work/updates" "$work/install" "$work/pipeline"
  mkdir -p "$work/tree/data" "$work/tree/text"
  head -c $((mib * 1024 * 1024 * 3 / 4)) /dev/urandom >"$work/tree/data/blob.pak"
  { yes "terrain row: grass water stone sand $mib" || true; } | head -c $((mib * 1024 * 1024 / 4)) >"$work/tree/text/terrain.txt"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree" >/dev/null
  stack_stop_all
  stack_start_nginx "$work" "$work/updates"

  mkdir -p "$work/install"
  read -r run_time rss < <("$build/benchmarks/bench_update_run" http://127.0.0.1/Launcher/ "$work/install")

  mkdir -p "$work/pipeline/install" "$work/pipeline/extract"
  start=$(seconds)
  curl -s -o "$work/pipeline/game-1.zip" http://127.0.0.1/Launcher/game-1.zip
  openssl dgst -sha256 "$work/pipeline/game-1.zip" >/dev/null
  unzip -q -o "$work/pipeline/game-1.zip" -d "$work/pipeline/extract"
  cp -a "$work/pipeline/extract/." "$work/pipeline/install/"
  pipeline_time=$(echo "$(seconds) - $start" | bc -l)

  printf '%5d MiB: update run %.2f s (peak RSS %d MiB)   pipeline %.2f s   ratio %.2f\n' \
    "$mib" "$run_time" $((rss / 1024)) "$pipeline_time" "$(echo "$run_time / $pipeline_time" | bc -l)"
done
