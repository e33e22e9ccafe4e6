#!/usr/bin/env bash
# A package of COUNT small files (about 1 KiB each, 100 to a folder; 50,000 unless given) through
# a real update run against nginx on loopback, next to the same work done by curl, openssl dgst,
# unzip and cp -a; then the same run under `strace -f -c` for the system calls that look a path
# up, per installed file, and the time the flush of the installed files takes. The launcher
# forces what it installed to the disk before its version moves, so the pipeline ends with
# `sync -f` (the same syncfs) to be the same work. Printed beside their anchors: the run's time
# against the pipeline's (target at 200,000 files: at most 0.5x), its peak anonymous memory
# (target: at most 64 MiB) and the path lookups per file (target: at most 3).
# Usage: [BENCH_TRACE=0] benchmarks/many_files.sh [BUILD_DIR [COUNT]]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
. "$top/scripts/lib/bench_namespace.sh"
seconds() { date +%s.%N; }
files=${2:-50000}
folders=$(((files + 99) / 100))

python3 - "$work/tree" "$files" "$folders" <<'PY'
import os, random, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
words = ["grass", "water", "stone", "sand", "ember", "frost"]
for i in range(files):
    folder = os.path.join(root, "game", "assets", f"set{i % folders:04d}")
    os.makedirs(folder, exist_ok=True)
    text = " ".join(rng.choice(words) for _ in range(170))
    with open(os.path.join(folder, f"item{i:06d}.txt"), "w") as f:
        f.write(text[:1000 + rng.randrange(48)])
PY
"$build/tools/brennoch-publish" add "$work/updates" "$work/tree" >/dev/null
# What making the tree and the package left unwritten is no part of either run's flush.
sync
stack_start_nginx "$work" "$work/updates"
package=$(cd "$work/updates" && ls ./*.zip)
printf 'package: %s files, %s\n' "$files" "$(du -h "$work/updates/$package" | cut -f1)"

# A run and its peak anonymous memory, sampled from /proc every 20 ms.
mkdir -p "$work/install"
"$build/benchmarks/bench_update_run" http://127.0.0.1/Launcher/ "$work/install" >"$work/run.txt" &
pid=$!
peak=$(bench_peak_anon "$pid")
wait "$pid"
read -r run_time rss <"$work/run.txt"

mkdir -p "$work/pipeline/install" "$work/pipeline/extract"
sync
start=$(seconds)
curl -s -o "$work/pipeline/p.zip" "http://127.0.0.1/Launcher/$package"
openssl dgst -sha256 "$work/pipeline/p.zip" >/dev/null
unzip -q -o "$work/pipeline/p.zip" -d "$work/pipeline/extract"
cp -a "$work/pipeline/extract/." "$work/pipeline/install/"
sync -f "$work/pipeline/install"
pipeline_time=$(echo "$(seconds) - $start" | bc -l)
printf 'update run %.2f s (peak RSS %d MiB, peak anonymous %d MiB; target 64)   pipeline %.2f s   ratio %.2f (target at 200,000 files: 0.5)\n' \
  "$run_time" $((rss / 1024)) $((peak / 1024)) "$pipeline_time" "$(echo "$run_time / $pipeline_time" | bc -l)"

# BENCH_TRACE=0 ends here, before the slow traced run.
[ "${BENCH_TRACE:-1}" != 0 ] || exit 0

# Every call that resolves a path counts as a lookup, rename and link as two; glibc's fstat is a
# newfstatat of "" with AT_EMPTY_PATH, which resolves nothing and is counted apart.
lookups=open,openat,openat2,creat,stat,lstat,newfstatat,statx,access,faccessat,faccessat2,readlink,readlinkat
lookups=$lookups,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,unlink,unlinkat,chmod,fchmodat,truncate
mkdir -p "$work/traced"
strace -f -qq -s 32 -T -o "$work/strace.txt" -e trace="$lookups,syncfs" \
  "$build/benchmarks/bench_update_run" http://127.0.0.1/Launcher/ "$work/traced" >/dev/null
awk -v files="$files" '
  {
    line = $0
    sub(/^[0-9]+ +/, "", line)
    if (line ~ /^<\.\.\./) next            # the rest of a call another thread interrupted
    name = line
    sub(/\(.*/, "", name)
    if (name == "syncfs") {
      match(line, /<[0-9.]+>$/)
      flush += substr(line, RSTART + 1, RLENGTH - 2)
      next
    }
    if (line ~ /AT_EMPTY_PATH/) { empty[name]++; next }
    calls[name]++
  }
  END {
    printf "flush of the installed files (syncfs): %.3f s\n", flush
    total = 0
    for (name in calls) {
      weight = (name ~ /^(rename|renameat|renameat2|link|linkat)$/) ? 2 : 1
      printf "%-11s %9d calls, %.2f per file%s\n", name, calls[name], calls[name] / files, weight == 2 ? " (two paths each)" : ""
      total += calls[name] * weight
    }
    for (name in empty)
      printf "%-11s %9d calls on an open file (AT_EMPTY_PATH), no lookup\n", name, empty[name]
    printf "path lookups in all: %d, %.2f per file (target: at most 3)\n", total, total / files
  }' "$work/strace.txt"
