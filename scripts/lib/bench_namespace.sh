# Sourced by the benchmarks that run the update engine against nginx, with `top` and `build` set:
# builds what they run, runs the calling script again in a network namespace of its own (port 80
# free, nothing else on loopback), loads the local stack there and makes `work`, a scratch folder
# removed with the stack when the script ends.
if [ -z "${BENCH_IN_NAMESPACE:-}" ]; then
  # BENCH_KEEP_BUILD=1 measures the build as it is, such as one of older code beside the new.
  [ -n "${BENCH_KEEP_BUILD:-}" ] || cmake --build "$build" --target bench_update_run brennoch-publish >/dev/null
  # The script's own arguments after the build folder go along.
  exec unshare --user --map-root-user --net env BENCH_IN_NAMESPACE=1 bash "$0" "$build" "${@:2}"
fi
ip link set lo up
. "$top/scripts/lib/local_stack.sh"
work=$(mktemp -d)
trap 'stack_stop_all; rm -rf "$work"' EXIT

# The anchor of what a player a few versions behind fetches: the bytes of one direct
# `zstd --patch-from` from each file of OLD_TREE to the same file of NEW_TREE where they differ.
bench_patch_anchor() {
  local old=$1 new=$2 bytes=0 name
  while IFS= read -r name; do
    zstd -q -3 --long=31 --patch-from="$old/$name" "$new/$name" -o "$work/anchor.zst" -f
    bytes=$((bytes + $(stat -c %s "$work/anchor.zst")))
  done < <(cd "$new" && find . -type f | sed 's|^\./||' |
    while IFS= read -r name; do cmp -s "$old/$name" "$name" || echo "$name"; done)
  echo "$bytes"
}

# bench_peak_anon PID: the highest anonymous memory of PID (KiB), sampled from /proc every 20 ms
# until it ends; the caller then waits for it.
bench_peak_anon() {
  local pid=$1 peak=0 anon
  while kill -0 "$pid" 2>/dev/null; do
    anon=$(sed -n 's/^RssAnon:\s*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$anon" ] && [ "$anon" -gt "$peak" ] && peak=$anon
    sleep 0.02
  done
  echo "$peak"
}
