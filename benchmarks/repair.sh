#!/usr/bin/env bash
# A repair of a 1 GiB game: three large files that do not compress (480, 320 and 96 MiB),
# twenty-four 4 MiB textures and 3,000 small text files. Version 2 rewrites eight textures and
# 100 small files. The player's install has one texture that version 2 changed damaged (4 KiB
# overwritten, so only its SHA-256 tells) and one small file that only version 1's package
# carries missing. Both versions are published with the real tool and served by nginx on
# loopback; the real update engine repairs. Printed beside their anchors:
#   bytes fetched   vs the two members' compressed sizes plus Updates.xml, version.txt, the
#                   latest file list and the central directories of the packages the repair
#                   has to read, from the published packages (target: within 1.2x)
#   the check       the repair run with nothing damaged vs sha256sum over the same files on one
#                   core (target: no slower); beside it sha256sum on every core (xargs -P) and
#                   openssl dgst on one core, for context
#   peak anonymous memory of the repair run
# Every timing is the best of three, on a warm page cache for all of them.
# Usage: [BENCH_DAMAGED=PATH] benchmarks/repair.sh [BUILD_DIR]   (needs about 4 GB of free space
# in TMPDIR)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
. "$top/scripts/lib/bench_namespace.sh"
mib() { echo "scale=2; $1 / 1048576" | bc -l; }
seconds() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -n1; }
worst() { printf '%s\n' "$@" | sort -g | tail -n1; }
# BENCH_DAMAGED names another file of the tree to damage instead, data/world.pak say.
damaged=${BENCH_DAMAGED:-data/textures/tex_03.pak}
missing=config/set17/item2017.cfg

echo "making the two trees..."
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(7)
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
one, two = os.path.join(work, "tree-1"), os.path.join(work, "tree-2")
for name, size in (("world.pak", 480), ("sound.pak", 320), ("video.pak", 96)):
    data = os.urandom(size << 20)
    for tree in (one, two):
        write(os.path.join(tree, "data", name), data)
    del data
for i in range(24):
    name = f"data/textures/tex_{i:02d}.pak"
    data = os.urandom(4 << 20)
    write(os.path.join(one, name), data)
    # Version 2 rewrites the first eight.
    write(os.path.join(two, name), os.urandom(4 << 20) if i < 8 else data)
words = ["grass", "water", "stone", "sand", "ember", "frost", "river", "cliff"]
for i in range(3000):
    text = " ".join(rng.choice(words) for _ in range(rng.randrange(150, 1200))).encode()
    name = f"config/set{i % 40:02d}/item{i:04d}.cfg"
    write(os.path.join(one, name), text)
    write(os.path.join(two, name), text + b" changed" if i < 100 else text)
PY

"$build/tools/brennoch-publish" add "$work/updates" "$work/tree-1" >/dev/null
"$build/tools/brennoch-publish" add "$work/updates" "$work/tree-2" >/dev/null
stack_start_nginx "$work" "$work/updates"
mkdir -p "$work/player"
"$build/benchmarks/bench_update_run" http://127.0.0.1/Launcher/ "$work/player" >/dev/null

# The files the check reads, the latest list's, largest first for the every-core anchor.
(cd "$work/tree-2" && find . -type f -printf '%s %P\n' | sort -rn | cut -d' ' -f2-) >"$work/files.txt"
sum_one() { (cd "$work/player" && tr '\n' '\0' <"$work/files.txt" | xargs -0 sha256sum >/dev/null); }
# One file per process: the largest file bounds it, as it bounds the launcher's check.
sum_every() {
  (cd "$work/player" && tr '\n' '\0' <"$work/files.txt" | xargs -0 -P"$(nproc)" -n 1 sha256sum >/dev/null)
}
# coreutils' sha256sum uses no SHA instructions of the processor; OpenSSL, as the launcher, does.
sum_openssl() {
  (cd "$work/player" && tr '\n' '\0' <"$work/files.txt" | xargs -0 openssl dgst -sha256 >/dev/null)
}
timed() {
  local start
  start=$(seconds)
  "$@"
  echo "$(seconds) - $start" | bc -l
}

# A repair run: its time, its peak anonymous memory sampled from /proc every 20 ms, what nginx
# sent it (bodies only) and in how many range answers; the launcher's closing line is kept.
repair() {
  : >"$work/nginx/http.log"
  BENCH_PHASES=1 "$build/benchmarks/bench_update_run" --repair http://127.0.0.1/Launcher/ \
    "$work/player" >"$work/run.txt" 2>"$work/figures.txt" &
  local pid=$! peak
  peak=$(bench_peak_anon "$pid")
  wait "$pid" || { cat "$work/figures.txt" >&2; return 1; }
  local fetched ranges checking
  fetched=$(awk '{ sum += $10 } END { print sum + 0 }' "$work/nginx/http.log")
  ranges=$(grep -c '" 206 ' "$work/nginx/http.log" || true)
  checking=$(awk '$1 == "checking" { print $2 }' "$work/figures.txt")
  echo "$(cut -d' ' -f1 "$work/run.txt") $fetched $ranges $peak $(cut -d' ' -f2 "$work/run.txt") ${checking:-0}"
}

# Warm: every file once through the page cache, for the launcher and sha256sum alike.
sum_one
one_times=() every_times=() openssl_times=() intact_times=() check_spans=()
for _ in 1 2 3; do
  one_times+=("$(timed sum_one)")
  every_times+=("$(timed sum_every)")
  openssl_times+=("$(timed sum_openssl)")
  read -r run_time _ _ anon _ span < <(repair)
  grep -q "checked $(wc -l <"$work/files.txt") file(s), restored 0" "$work/figures.txt" ||
    { echo "the intact install did not check clean: $(cat "$work/figures.txt")" >&2; exit 1; }
  intact_times+=("$run_time")
  check_spans+=("$span")
done
intact_anon=$anon
intact_line=$(grep -o 'update run:.*' "$work/figures.txt")

# The damage: 4 KiB overwritten in the middle of a texture version 2 changed, and a small file
# that only version 1's package carries taken away.
cp "$work/player/$damaged" "$work/damaged.pak"
head -c 4096 /dev/zero | tr '\0' x | dd of="$work/damaged.pak" bs=4096 seek=512 conv=notrunc status=none
damaged_times=()
for _ in 1 2 3; do
  cp "$work/damaged.pak" "$work/player/$damaged"
  rm "$work/player/$missing"
  read -r run_time fetched ranges anon rss _ < <(repair)
  if ! cmp -s "$work/player/$damaged" "$work/tree-2/$damaged" ||
    ! cmp -s "$work/player/$missing" "$work/tree-2/$missing"; then
    echo "the repair did not restore both files" >&2
    exit 1
  fi
  damaged_times+=("$run_time")
done
damaged_line=$(grep -o 'update run:.*' "$work/figures.txt")
requests=$(awk '{ print $7, $9 }' "$work/nginx/http.log" | sed 's|/Launcher/||' | sort | uniq -c |
  awk '{ printf "%s%s %s x%d", sep, $2, $3, $1; sep = ", " }')

# The anchor, from the published files: each restored member's compressed bytes, the index and
# the latest list, and the central directory (to the end of the file) of every package from the
# latest back to the oldest one that holds a restored file.
anchor=$(python3 - "$work/updates" "$damaged" "$missing" <<'PY'
import os, re, sys, zipfile
folder, wanted = sys.argv[1], set(sys.argv[2:])
index = open(os.path.join(folder, "Updates.xml")).read()
packages = re.findall(r"<file>([^<]+)</file>", index)
lists = re.findall(r"<files>([^<]+)</files>", index)
total = sum(os.path.getsize(os.path.join(folder, name)) for name in ("Updates.xml", "version.txt", lists[-1]))
for package in reversed(packages):
    if not wanted:
        break
    path = os.path.join(folder, package)
    with zipfile.ZipFile(path) as archive:
        total += os.path.getsize(path) - archive.start_dir
        for info in archive.infolist():
            if info.filename in wanted:
                wanted.discard(info.filename)
                total += info.compress_size
assert not wanted, wanted
print(total)
PY
)
full=$(grep -o 'full packages [0-9]*' <<<"$damaged_line" | grep -o '[0-9]*$')

printf 'install: %s MiB in %d files\n' "$(mib "$(du -sb "$work/tree-2" | cut -f1)")" "$(wc -l <"$work/files.txt")"
printf 'bytes fetched: %s MiB   anchor (members, index, list, central directories) %s MiB   ratio %.3f   (full packages: %s MiB)\n' \
  "$(mib "$fetched")" "$(mib "$anchor")" "$(echo "$fetched / $anchor" | bc -l)" "$(mib "$full")"
echo "requests: $requests"
printf 'repair of the two files: %.2f to %.2f s\n' "$(best "${damaged_times[@]}")" "$(worst "${damaged_times[@]}")"
intact=$(best "${intact_times[@]}")
printf 'the check: the repair run with nothing damaged %.2f s (%.2f to %.2f; the check alone %.2f s)\n' \
  "$intact" "$intact" "$(worst "${intact_times[@]}")" "$(best "${check_spans[@]}")"
printf '  sha256sum %.2f s, ratio %.2f   every core (xargs -P%d -n 1) %.2f s, ratio %.2f   openssl dgst, one core %.2f s, ratio %.2f\n' \
  "$(best "${one_times[@]}")" "$(echo "$intact / $(best "${one_times[@]}")" | bc -l)" "$(nproc)" \
  "$(best "${every_times[@]}")" "$(echo "$intact / $(best "${every_times[@]}")" | bc -l)" \
  "$(best "${openssl_times[@]}")" "$(echo "$intact / $(best "${openssl_times[@]}")" | bc -l)"
printf 'peak anonymous memory: %d MiB repairing the two files (max RSS %d MiB), %d MiB checking an intact install\n' \
  $((anon / 1024)) $((rss / 1024)) $((intact_anon / 1024))
echo "the launcher's own figures, intact: $intact_line"
echo "the launcher's own figures, repair: $damaged_line"
