#!/usr/bin/env bash
# Cost against the change, not the history or the distance: 21 versions of a ~180 MiB game (a
# 160 MiB archive that does not compress with four 16 KiB regions rewritten per version, a
# 16 MiB executable with 0.5 % of its bytes changed in short runs per version, 300 small files
# of which 5 change per version), published one by one with the real tool and served by nginx
# on loopback. Printed beside their anchors:
#   add of version 21   vs add of version 2               (target: within 1.5x)
#   check at 21 versions vs check at 2, each run after the add, as an operator does
#                                                           (target: within 2x)
#   a player 20 versions behind vs one 1 behind            (target: within 3x in time)
#   the bytes the player 20 behind fetches vs one direct zstd --patch-from of each changed
#   file from version 1 to 21                              (target: within 1.3x)
# Usage: benchmarks/distance.sh [BUILD_DIR]   (needs about 8 GB of free space in TMPDIR)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
. "$top/scripts/lib/bench_namespace.sh"
publish=$build/tools/brennoch-publish
mib() { echo "scale=1; $1 / 1048576" | bc -l; }
seconds() { local start; start=$(date +%s.%N); "$@" >/dev/null; echo "$(date +%s.%N) - $start" | bc -l; }

echo "making the 21 trees..."
python3 - "$work" <<'PY'
import os, random, shutil, sys
work = sys.argv[1]
rng = random.Random(21)
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # A new file, never one written over: the trees share what did not change.
    if os.path.exists(path):
        os.remove(path)
    with open(path, "wb") as f:
        f.write(data)
archive = bytearray(os.urandom(160 << 20))
# 16 MiB that deflate halves, as it does an executable.
exe = bytearray(b"".join(os.urandom(32) + bytes(32) for _ in range(1 << 18)))
words = ["grass", "water", "stone", "sand", "ember", "frost", "oak", "iron"]
small = [" ".join(rng.choice(words) for _ in range(800)).encode() for _ in range(300)]
for v in range(1, 22):
    tree = os.path.join(work, f"tree-{v}")
    if v == 1:
        write(os.path.join(tree, "data/world.pak"), archive)
        write(os.path.join(tree, "game.exe"), exe)
        for i, text in enumerate(small):
            write(os.path.join(tree, f"config/set{i % 10}/item{i:03d}.cfg"), text)
        continue
    shutil.copytree(os.path.join(work, f"tree-{v - 1}"), tree, copy_function=os.link)
    for _ in range(4):
        at = rng.randrange(len(archive) - 16384)
        archive[at:at + 16384] = os.urandom(16384)
    write(os.path.join(tree, "data/world.pak"), archive)
    for _ in range(len(exe) * 5 // 1000 // 32):
        at = rng.randrange(len(exe) - 32)
        exe[at:at + 32] = os.urandom(32)
    write(os.path.join(tree, "game.exe"), exe)
    for i in rng.sample(range(300), 5):
        small[i] = small[i] + f" version {v}".encode()
        write(os.path.join(tree, f"config/set{i % 10}/item{i:03d}.cfg"), small[i])
PY

# A player installs version 1 when it is the latest, and stays there; another follows to 20.
install_player() {
  stack_start_nginx "$work" "$work/updates"
  "$build/benchmarks/bench_update_run" http://127.0.0.1/Launcher/ "$1" >/dev/null 2>&1
  stack_stop_all
}
declare -A add_time check_time
for v in $(seq 1 21); do
  add_time[$v]=$(seconds "$publish" add "$work/updates" "$work/tree-$v")
  case $v in
    1) mkdir -p "$work/player-1"; install_player "$work/player-1" ;;
    2) check_time[2]=$(seconds "$publish" check "$work/updates") ;;
    20)
      "$publish" check "$work/updates" >/dev/null
      cp -a "$work/player-1" "$work/player-20"
      install_player "$work/player-20"
      ;;
    21) check_time[21]=$(seconds "$publish" check "$work/updates") ;;
  esac
done
printf 'add:   version 21 %.2f s   version 2 %.2f s   ratio %.2f\n' \
  "${add_time[21]}" "${add_time[2]}" "$(echo "${add_time[21]} / ${add_time[2]}" | bc -l)"
printf 'check: 21 versions %.2f s   2 versions %.2f s   ratio %.2f\n' \
  "${check_time[21]}" "${check_time[2]}" "$(echo "${check_time[21]} / ${check_time[2]}" | bc -l)"

# Anchor: zstd --patch-from of each file that differs between versions 1 and 21.
anchor=$(bench_patch_anchor "$work/tree-1" "$work/tree-21")

measure() {
  : >"$work/nginx/http.log"
  "$build/benchmarks/bench_update_run" http://127.0.0.1/Launcher/ "$1" >"$work/run.txt" 2>/dev/null
  echo "$(cut -d' ' -f1 "$work/run.txt") $(awk '{ sum += $10 } END { print sum + 0 }' "$work/nginx/http.log")"
}
stack_start_nginx "$work" "$work/updates"
read -r near_time near_bytes < <(measure "$work/player-20")
read -r far_time far_bytes < <(measure "$work/player-1")
stack_stop_all
for player in player-1 player-20; do
  cmp -s "$work/$player/data/world.pak" "$work/tree-21/data/world.pak" ||
    { echo "$player did not end at version 21" >&2; exit 1; }
done
printf 'player: 20 behind %.2f s   1 behind %.2f s   ratio %.2f\n' \
  "$far_time" "$near_time" "$(echo "$far_time / $near_time" | bc -l)"
printf 'bytes:  20 behind %s MiB   zstd --patch-from 1 to 21 %s MiB   ratio %.2f   (1 behind %s MiB)\n' \
  "$(mib "$far_bytes")" "$(mib "$anchor")" "$(echo "$far_bytes / $anchor" | bc -l)" "$(mib "$near_bytes")"
