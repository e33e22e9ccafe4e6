#!/usr/bin/env bash
# Safe extraction of a ~400 MB mixed archive against unzip and bsdtar on the same file.
# Usage: benchmarks/extract.sh [BUILD_DIR]   (needs about 2 GB of free space in TMPDIR)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cmake --build "$build" --target bench_extract >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Mixed content: large incompressible files, compressible text, and many small files.
mkdir -p "$work/tree/data" "$work/tree/text" "$work/tree/small"
for i in $(seq 1 6); do head -c $((40 * 1024 * 1024)) /dev/urandom >"$work/tree/data/blob$i.pak"; done
for i in $(seq 1 8); do
  { yes "map tile $i: grass water stone grass sand $RANDOM" || true; } | head -c $((20 * 1024 * 1024)) >"$work/tree/text/map$i.txt"
done
for i in $(seq 1 3000); do head -c $((RANDOM % 20000 + 100)) /dev/urandom >"$work/tree/small/f$i.bin"; done
(cd "$work/tree" && zip -q -r ../package.zip .)
echo "archive: $(du -m "$work/package.zip" | cut -f1) MB, unpacked $(du -sm "$work/tree" | cut -f1) MB"

time_of() {
  rm -rf "$work/out" && mkdir -p "$work/out" && sync
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
ours=$(time_of "$build/benchmarks/bench_extract" "$work/package.zip" "$work/out")
unzip_time=$(time_of unzip -q "$work/package.zip" -d "$work/out")
bsdtar_time=$(time_of bsdtar -xf "$work/package.zip" -C "$work/out")
printf 'launcher %.2f s   unzip %.2f s   bsdtar %.2f s\n' "$ours" "$unzip_time" "$bsdtar_time"
printf 'launcher / unzip = %.2f   launcher / bsdtar = %.2f   (target: at most 1.00 against unzip)\n' \
  "$(echo "$ours / $unzip_time" | bc -l)" "$(echo "$ours / $bsdtar_time" | bc -l)"
