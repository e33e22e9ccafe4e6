#!/usr/bin/env bash
# brennoch-publish on large work: packing a 2 GiB tree (3/4 incompressible like packed game
# assets, 1/4 text), a 1 GiB tree holding 300 MiB of text against gzip -6, and what a new
# player downloads from a 30-version history before and after `squash`. Usage: benchmarks/publish.sh [BUILD_DIR]   (needs about 5 GB of free space in TMPDIR)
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

# A 1 GiB tree whose one large member is 300 MiB of text, beside `gzip -6` of that file alone
# (target: within 2x): one member must not keep one core busy while the others wait.
mkdir -p "$work/text/assets" "$work/text/docs"
for i in $(seq 1 6); do head -c $((724 * 1048576 / 6)) /dev/urandom >"$work/text/assets/pack$i.pak"; done
python3 - "$work/text/docs/script.txt" <<'PY'
import random, sys
rng = random.Random(300)
words = [w.encode() for w in "grass water stone sand ember frost oak iron the a of to and in is it"
         " on gate tower river field north south east west guard merchant quest gold".split()]
with open(sys.argv[1], "wb") as out:
    written = 0
    while written < 300 << 20:
        lines = b"".join(b" ".join(rng.choices(words, k=rng.randrange(6, 18))) + b"\n"
                         for _ in range(4000))
        out.write(lines)
        written += len(lines)
    out.truncate(300 << 20)
PY
start=$(date +%s.%N)
gzip -6 -c "$work/text/docs/script.txt" >/dev/null
gzip_time=$(echo "$(date +%s.%N) - $start" | bc -l)
start=$(date +%s.%N)
"$publish" add "$work/text-updates" "$work/text" >/dev/null
add_time=$(echo "$(date +%s.%N) - $start" | bc -l)
printf 'a %d MiB tree with 300 MiB of text: add %.1f s   gzip -6 of the text alone %.1f s   ratio %.2f   (package %d MiB)\n' \
  "$(mib "$work/text")" "$add_time" "$gzip_time" "$(echo "$add_time / $gzip_time" | bc -l)" \
  "$(mib "$work/text-updates"/game-1.zip)"
rm -rf "$work/text" "$work/text-updates"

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
