#!/usr/bin/env bash
# Patch day for a 1 GiB game: a 512 MiB archive that does not compress, with 1 MiB rewritten in
# 16 places and 64 KiB inserted in the middle; a 40 MiB executable with 2 % of its bytes changed
# in short runs; a 470 MiB file that stays; 2,000 small files of which 50 change and 20 go.
# Versions 1 and 2 are published with the real tool and served by nginx on loopback; a player
# at version 1 updates with the real update engine. Printed beside their anchors:
#   bytes fetched  vs the zstd --patch-from patches of the changed files plus the new files
#                  compressed (target: within 1.1x)
#   the run's time vs the same run taking version 2's full package (target: no longer), each
#                  measured BENCH_ROUNDS times (3 unless set), in turn on fresh copies of the
#                  version-1 install: one run of each on a loaded machine can be off by half
#   peak anonymous memory of the run (target: under 64 MiB)
#   peak resident memory of the run, which patches the 512 MiB archive (target: under 256 MiB)
#   after a squash, what a fresh install fetches (target: the snapshot only)
# Usage: benchmarks/patch_day.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
. "$top/scripts/lib/bench_namespace.sh"
mib() { echo "scale=1; $1 / 1048576" | bc -l; }

echo "making the two trees..."
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(11)
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
one, two = os.path.join(work, "tree-1"), os.path.join(work, "tree-2")
archive = bytearray(os.urandom(512 << 20))
write(os.path.join(one, "data/world.pak"), archive)
for i in range(16):
    at = (i * 31 + 7) * (1 << 20)
    archive[at:at + 65536] = os.urandom(65536)
middle = len(archive) // 2
archive[middle:middle] = os.urandom(65536)
write(os.path.join(two, "data/world.pak"), archive)
del archive
exe = bytearray(os.urandom(40 << 20))
write(os.path.join(one, "game.exe"), exe)
for _ in range((40 << 20) * 2 // 100 // 64):
    at = rng.randrange(len(exe) - 64)
    exe[at:at + 64] = os.urandom(64)
write(os.path.join(two, "game.exe"), exe)
del exe
steady = os.urandom(470 << 20)
write(os.path.join(one, "data/steady.pak"), steady)
write(os.path.join(two, "data/steady.pak"), steady)
del steady
words = ["grass", "water", "stone", "sand", "ember", "frost"]
for i in range(2000):
    text = " ".join(rng.choice(words) for _ in range(170)).encode()[:1000]
    name = f"config/set{i % 40:02d}/item{i:04d}.cfg"
    write(os.path.join(one, name), text)
    if i < 20:
        continue  # gone in version 2
    write(os.path.join(two, name), text + b" changed" if i < 70 else text)
PY

start=$(date +%s.%N)
"$build/tools/brennoch-publish" add "$work/updates" "$work/tree-1" >/dev/null
one_time=$(echo "$(date +%s.%N) - $start" | bc -l)
# The player installs version 1 before version 2 exists.
stack_start_nginx "$work" "$work/updates"
mkdir -p "$work/player-1"
"$build/benchmarks/bench_update_run" http://127.0.0.1/Launcher/ "$work/player-1" >/dev/null
stack_stop_all
start=$(date +%s.%N)
"$build/tools/brennoch-publish" add "$work/updates" "$work/tree-2" >"$work/add-2.txt"
two_time=$(echo "$(date +%s.%N) - $start" | bc -l)
printf 'publishing: version 1 %.1f s, version 2 with its patch %.1f s\n' "$one_time" "$two_time"
patch_file=$(sed -n 's|.*<patch>\(.*\)</patch>.*|\1|p' "$work/updates/Updates.xml")
[ -n "$patch_file" ] || { echo "no patch package was written" >&2; exit 1; }

# The same folder without the patch: what a full-package run fetches.
mkdir -p "$work/full-only"
for file in "$work/updates"/*; do ln "$file" "$work/full-only/"; done
rm "$work/full-only/$patch_file" "$work/full-only/Updates.xml"
sed '/<patch/d' "$work/updates/Updates.xml" >"$work/full-only/Updates.xml"

# Anchors: zstd --patch-from for the changed files, the new files compressed.
anchor=$(bench_patch_anchor "$work/tree-1" "$work/tree-2")

# A run, its peak anonymous memory sampled from /proc every 20 ms, and the bytes nginx sent it.
measure() {
  local base_url=$1 install=$2
  : >"$work/nginx/http.log"
  "$build/benchmarks/bench_update_run" "$base_url" "$install" >"$work/run.txt" \
    2> >(tee "$work/figures-${install##*/}.txt" >&2) &
  local pid=$! peak
  peak=$(bench_peak_anon "$pid")
  wait "$pid"
  local fetched
  fetched=$(awk '{ sum += $10 } END { print sum + 0 }' "$work/nginx/http.log")
  echo "$(cut -d' ' -f1 "$work/run.txt") $fetched $peak $(cut -d' ' -f2 "$work/run.txt")"
}
# One measured run from FOLDER on a fresh copy of the version-1 install, INSTALL; in this shell,
# so that nginx is stopped before the next one starts.
measure_copy() {
  local folder=$1 install=$2
  rm -rf "$install"
  cp -a "$work/player-1" "$install"
  sync
  stack_start_nginx "$work" "$work/$folder"
  measure http://127.0.0.1/Launcher/ "$install"
  stack_stop_all
}
# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Peak memory is the highest of the rounds; the bytes are the same in each.
patched_times=() full_times=() patched_anon=0 patched_rss=0 full_anon=0 full_rss=0
for round in $(seq "${BENCH_ROUNDS:-3}"); do
  order="patch full"
  [ $((round % 2)) = 1 ] || order="full patch"
  for kind in $order; do
    if [ "$kind" = patch ]; then
      measure_copy updates "$work/player-patch" >"$work/measured.txt"
      read -r seconds patched_bytes anon rss <"$work/measured.txt"
      cmp -s "$work/player-patch/data/world.pak" "$work/tree-2/data/world.pak" || { echo "the patched install is wrong" >&2; exit 1; }
      patched_times+=("$seconds")
      patched_anon=$((anon > patched_anon ? anon : patched_anon))
      patched_rss=$((rss > patched_rss ? rss : patched_rss))
    else
      measure_copy full-only "$work/player-full" >"$work/measured.txt"
      read -r seconds full_bytes anon rss <"$work/measured.txt"
      full_times+=("$seconds")
      full_anon=$((anon > full_anon ? anon : full_anon))
      full_rss=$((rss > full_rss ? rss : full_rss))
    fi
  done
done
rm -rf "$work/player-full"
patched_time=$(median "${patched_times[@]}")
full_time=$(median "${full_times[@]}")

printf 'bytes fetched: %s MiB   zstd --patch-from anchor %s MiB   ratio %.2f   (full packages: %s MiB)\n' \
  "$(mib "$patched_bytes")" "$(mib "$anchor")" "$(echo "$patched_bytes / $anchor" | bc -l)" "$(mib "$full_bytes")"
echo "the launcher's own figures: $(grep -o 'fetched.*' "$work/figures-player-patch.txt")"
printf 'run (median of %d rounds): %.1f s with the patch   %.1f s with the full package   ratio %.2f\n' \
  "${#patched_times[@]}" "$patched_time" "$full_time" "$(echo "$patched_time / $full_time" | bc -l)"
echo "  each round: with the patch ${patched_times[*]} s; with the full package ${full_times[*]} s"
printf 'peak anonymous memory: %d MiB with the patch (%d MiB with the full package)\n' \
  $((patched_anon / 1024)) $((full_anon / 1024))
printf 'peak resident memory: %d MiB with the patch (target: under 256 MiB; %d MiB with the full package)\n' \
  $((patched_rss / 1024)) $((full_rss / 1024))

# A squash adds the snapshot; a new player then fetches it alone.
"$build/tools/brennoch-publish" squash "$work/updates" >/dev/null
snapshot_file=$(sed -n 's|.*<snapshot>\(.*\)</snapshot>.*|\1|p' "$work/updates/Updates.xml")
stack_start_nginx "$work" "$work/updates"
mkdir -p "$work/player-new"
read -r _ fresh_bytes fresh_anon _ < <(measure http://127.0.0.1/Launcher/ "$work/player-new")
packages=$(grep -c '\.zip HTTP' "$work/nginx/http.log")
printf 'fresh install after a squash: %s MiB in %d package(s), the snapshot %s MiB; peak anonymous memory %d MiB\n' \
  "$(mib "$fresh_bytes")" "$packages" "$(mib "$(stat -c %s "$work/updates/$snapshot_file")")" $((fresh_anon / 1024))
