#!/usr/bin/env bash
# brennoch-publish on large work: packing a 2 GiB tree (3/4 incompressible like packed game
# assets, 1/4 text), and what a new player downloads from a 30-version history before and after
# `squash`. Usage: benchmarks/publish.sh [BUILD_DIR]   (needs about 5 GB of free space in TMPDIR)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
cmake --build "$build" --target brennoch-publish >/dev/null
publish=$build/tools/brennoch-publish
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mib() { echo $(($(du -cb "$@" | tail -n 1 | cut -f1) / 1048576)); }

mkdir -p "$work/big/assets" "$work/big/text"
for i in $(seq 1 12); do head -c $((128 * 1048576)) /dev/urandom >"$work/big/assets/pack$i.pak"; done
{ yes "terrain row: grass water stone sand ember frost" || true; } | head -c $((512 * 1048576)) >"$work/big/text/terrain.txt"
start=$(date +%s.%N)
"$publish" add "$work/big-updates" "$work/big" | tail -n 2
printf 'packing %d MiB took %.1f s\n' "$(mib "$work/big")" "$(echo "$(date +%s.%N) - $start" | bc -l)"
rm -rf "$work/big" "$work/big-updates"

# Version 1: 100 assets of 2 MiB; every later version replaces ten of them and a text file.
mkdir -p "$work/v1/game/assets"
for i in $(seq 1 100); do head -c $((2 * 1048576)) /dev/urandom >"$work/v1/game/assets/a$i.pak"; done
echo "notes 1" >"$work/v1/game/notes.txt"
"$publish" add "$work/updates" "$work/v1" >/dev/null
for v in $(seq 2 30); do
  cp -al "$work/v$((v - 1))" "$work/v$v"
  for k in $(seq 0 9); do
    file=$work/v$v/game/assets/a$(((v * 10 + k) % 100 + 1)).pak
    rm -f "$file"
    head -c $((2 * 1048576)) /dev/urandom >"$file"
  done
  rm -f "$work/v$v/game/notes.txt"
  echo "notes $v" >"$work/v$v/game/notes.txt"
  "$publish" add "$work/updates" "$work/v$v" --changed-since "$work/v$((v - 1))" >/dev/null
done
before=$(mib "$work/updates"/game-*.zip)
"$publish" squash "$work/updates" | tail -n 1
full=$(ls "$work/updates" | grep -- '-full-')
printf '30 versions: a new player downloads %d MiB in 30 packages before squash, %d MiB in 1 after\n' \
  "$before" "$(mib "$work/updates/$full")"
