#!/usr/bin/env bash
# A package of 50,000 small files (about 1 KiB each, in 500 folders) through a real update run
# against nginx on loopback, next to the same work done by curl, openssl dgst, unzip and cp -a;
# then the same run under `strace -f -c` for the path-resolution calls per installed file and
# the time the flush of the installed files takes. The launcher forces what it installed to the
# disk before its version moves, so the pipeline ends with `sync -f` (the same syncfs) to be the
# same work. Targets: the run within 0.7x of the pipeline, readlink + newfstatat at most 3 per
# file.
# Usage: benchmarks/many_files.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
. "$top/scripts/lib/bench_namespace.sh"
seconds() { date +%s.%N; }
files=50000
folders=500

python3 - "$work/tree" "$files" "$folders" <<'PY'
import os, random, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
for i in range(files):
    folder = os.path.join(root, "game", "assets", f"set{i % folders:03d}")
    os.makedirs(folder, exist_ok=True)
    words = " ".join(rng.choice(["grass", "water", "stone", "sand", "ember", "frost"])
                     for _ in range(170))
    with open(os.path.join(folder, f"item{i:05d}.txt"), "w") as f:
        f.write(words[:1000 + rng.randrange(48)])
PY
"$build/tools/brennoch-publish" add "$work/updates" "$work/tree" >/dev/null
# What making the tree and the package left unwritten is no part of either run's flush.
sync
stack_start_nginx "$work" "$work/updates"
package=$(cd "$work/updates" && ls ./*.zip)
printf 'package: %s files, %s\n' "$files" "$(du -h "$work/updates/$package" | cut -f1)"

mkdir -p "$work/install"
read -r run_time rss < <("$build/benchmarks/bench_update_run" http://127.0.0.1/Launcher/ "$work/install")

mkdir -p "$work/pipeline/install" "$work/pipeline/extract"
sync
start=$(seconds)
curl -s -o "$work/pipeline/p.zip" "http://127.0.0.1/Launcher/$package"
openssl dgst -sha256 "$work/pipeline/p.zip" >/dev/null
unzip -q -o "$work/pipeline/p.zip" -d "$work/pipeline/extract"
cp -a "$work/pipeline/extract/." "$work/pipeline/install/"
sync -f "$work/pipeline/install"
pipeline_time=$(echo "$(seconds) - $start" | bc -l)
printf 'update run %.2f s (peak RSS %d MiB)   pipeline %.2f s   ratio %.2f\n' \
  "$run_time" $((rss / 1024)) "$pipeline_time" "$(echo "$run_time / $pipeline_time" | bc -l)"

mkdir -p "$work/traced"
strace -f -c -w -o "$work/strace.txt" -e trace=readlink,newfstatat,statx,lstat,stat,syncfs \
  "$build/benchmarks/bench_update_run" http://127.0.0.1/Launcher/ "$work/traced" >/dev/null
awk -v files="$files" '
  $NF == "readlink" || $NF == "newfstatat" || $NF == "statx" { calls[$NF] = $4 }
  $NF == "syncfs" { flush = $2 }
  END {
    printf "flush of the installed files (syncfs): %.3f s\n", flush
    total = 0
    for (name in calls) { printf "%-10s %8d calls, %.2f per file\n", name, calls[name], calls[name] / files; total += calls[name] }
    printf "in all     %8d calls, %.2f per file\n", total, total / files
  }' "$work/strace.txt"
