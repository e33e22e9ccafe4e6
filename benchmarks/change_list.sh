#!/usr/bin/env bash
# Bytes a player fetches for a version that changes 10 of 100,000 small files, through real
# update runs against nginx on loopback: once with the version's change list, once with the same
# directory's index stripped of the change lists (as a launcher reads a directory published
# before them), from the same installed version. Target: at most 1 MiB for the step.
# Usage: benchmarks/change_list.sh [BUILD_DIR] (FILES in the environment: another count)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
files=${FILES:-100000}
export FILES=$files
. "$top/scripts/lib/bench_namespace.sh"

python3 - "$work/tree" "$files" <<'PY'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
for i in range(files):
    folder = os.path.join(root, "game", "assets", f"set{i % 1000:03d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"item{i:06d}.txt"), "w") as f:
        f.write(f"item {i}\n" * 8)
PY
publish="$build/tools/brennoch-publish"
"$publish" add "$work/updates" "$work/tree" >/dev/null
stack_start_nginx "$work" "$work/updates"
mkdir -p "$work/v1"
"$build/benchmarks/bench_update_run" http://127.0.0.1/Launcher/ "$work/v1" >/dev/null

for i in 3 17 256 4000 12345 33333 50000 65536 77777 99999; do
  [ "$i" -lt "$files" ] || continue
  printf 'changed %d\n' "$i" >"$work/tree/game/assets/set$(printf '%03d' $((i % 1000)))/item$(printf '%06d' "$i").txt"
done
"$publish" add "$work/updates" "$work/tree" >/dev/null

# The bytes a step from version 1 fetches, from the run's closing figures.
step_bytes() {
  rm -rf "$work/step" && cp -a "$work/v1" "$work/step"
  "$build/benchmarks/bench_update_run" http://127.0.0.1/Launcher/ "$work/step" 2>&1 >/dev/null |
    sed -n 's/.*fetched \([0-9]*\) bytes, \([0-9]*\) of them packages.*/\1 \2/p'
}
list=$(cd "$work/updates" && ls files-*.txt | while read -r f; do stat -c '%s' "$f"; done | sort -n | tail -1)
changes=$(stat -c '%s' "$work/updates"/changes-*.zst)
read -r with_changes with_packages < <(step_bytes)
sed -i -E '/<changes(-sha256|-size)?>/d' "$work/updates/Updates.xml"
read -r whole_list whole_packages < <(step_bytes)
printf '%d files; the whole list %d bytes, the change list %d bytes\n' "$files" "$list" "$changes"
printf 'step 1 -> 2 fetched: with the change list %d bytes (%d of them the package), with the whole list %d bytes (%d)\n' \
  "$with_changes" "$with_packages" "$whole_list" "$whole_packages"
