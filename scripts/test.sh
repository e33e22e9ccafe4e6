#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test headless: the unit and end-to-end tests
# here, the unit and window tests again under the sanitizers, a few seconds of each fuzz target,
# the Windows layer under Wine, then the cross-built Windows launcher end to end under Wine (the
# first run on a machine builds the Windows SDK, which later runs reuse).
# After the normal build the stages run side by side, each as soon as what it needs is there,
# each with its output in BUILD_DIR/test-logs/STAGE.log; the end of a failed stage's log is
# printed, and the command fails when any stage failed or could not run.
# Usage: scripts/test.sh [--quick] [BUILD_DIR]   (default: build)
#   --quick: only the unit and window tests of the normal build (no end-to-end, sanitizer, fuzz
#   or Wine stage), a few minutes from a cold build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
quick=false
if [ "${1:-}" = --quick ]; then
  quick=true
  shift
fi
build=${1:-$top/build}
jobs=$(nproc)

bash "$top/scripts/packages.sh"
cmake -S "$top" --preset release -B "$build"
cmake --build "$build"
build=$(cd "$build" && pwd)

if $quick; then
  (cd "$build" && ctest --output-on-failure --timeout 600 -j "$jobs" -LE e2e)
  exit 0
fi

# The stages. Builds are niced, so that the tests running beside them keep their pace (they wait
# for windows, downloads and processes in real time). The sanitizer tests wait until no build
# runs, for the same reason: instrumented, their waits are the tightest.
tests() { cd "$build" && ctest --output-on-failure --timeout 600 -j "$jobs"; }
sanitize_build() {
  cmake -S "$top" --preset asan -B "$build-sanitize"
  nice -n 10 cmake --build "$build-sanitize"
}
sanitize() { bash "$top/scripts/sanitize.sh" "$build-sanitize"; }
fuzz() { bash "$top/scripts/fuzz.sh" "$build-fuzz" 5; }
windows_layer() { bash "$top/scripts/windows-layer-test.sh" "$build"; }
windows_sdk() { nice -n 10 bash "$top/scripts/windows-sdk.sh"; }
windows_build() { nice -n 10 bash "$top/scripts/windows-build.sh" "$build/windows-cross"; }
# The Wine cases run last and alone: they wait for windows and message boxes in real time, and
# beside the end-to-end or the sanitizer tests a case that passes alone missed one now and then.
windows() { bash "$top/scripts/windows-test.sh" "$build" "$build/windows-cross"; }

logs=$build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
names=()
declare -A needs=() after=() state=() started=() stage_of=()
# stage NAME NEEDS [AFTER]: NAME runs the function of its name once every stage in NEEDS has
# passed and every stage in AFTER has ended; stages are declared after those they wait for.
stage() {
  names+=("$1")
  needs[$1]=$2
  after[$1]=${3:-}
  state[$1]=waiting
}
stage tests ""
stage sanitize_build ""
stage fuzz ""
stage windows_layer ""
stage windows_sdk ""
stage windows_build "windows_sdk"
stage sanitize "sanitize_build" "tests fuzz windows_build"
stage windows "windows_build" "tests sanitize"

stop_stages() {
  local pid
  for pid in "${!stage_of[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_stages EXIT

start_ready_stages() {
  local name other ready
  for name in "${names[@]}"; do
    [ "${state[$name]}" = waiting ] || continue
    ready=true
    for other in ${needs[$name]} ${after[$name]}; do
      case ${state[$other]} in
      waiting | running) ready=false ;;
      esac
    done
    $ready || continue
    for other in ${needs[$name]}; do
      [ "${state[$other]}" = passed ] && continue
      state[$name]=skipped
      echo "test: $name skipped, as $other did not pass" >&2
      ready=false
      break
    done
    $ready || continue
    "$name" >"$logs/$name.log" 2>&1 </dev/null &
    stage_of[$!]=$name
    state[$name]=running
    started[$name]=$SECONDS
    echo "test: $name started"
  done
  return 0
}

echo "test: stage logs in $logs"
while start_ready_stages; ((${#stage_of[@]})); do
  code=0
  wait -n -p pid "${!stage_of[@]}" || code=$?
  name=${stage_of[$pid]}
  unset "stage_of[$pid]"
  took=$((SECONDS - started[$name]))
  if ((code == 0)); then
    state[$name]=passed
    echo "test: $name passed in $took s"
  else
    state[$name]=failed
    echo "test: $name FAILED (exit $code) after $took s; the end of $logs/$name.log:" >&2
    tail -n 80 "$logs/$name.log" | sed "s/^/$name| /" >&2
  fi
done

not_passed=()
for name in "${names[@]}"; do
  [ "${state[$name]}" = passed ] || not_passed+=("$name")
done
if ((${#not_passed[@]})); then
  echo "test: did not pass: ${not_passed[*]}" >&2
  exit 1
fi
echo "test: every stage passed"
