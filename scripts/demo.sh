#!/usr/bin/env bash
# The whole launcher on this machine: installs what is missing, builds, publishes a small sample
# game as three signed versions, serves them with nginx (https with a certificate the launcher
# refuses, and http), listens on the game port, and runs the launcher: it updates, counts down
# and starts the game. Without a display it runs under Xvfb and saves screenshots.
#
# Nothing needs root: the servers and the launcher share a private network namespace, where
# ports 80, 443 and 56410 of 127.0.0.1 belong to the demo alone, so the launcher is the normal
# build for 127.0.0.1. Everything started here is stopped when the launcher ends or on Ctrl+C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
shots=$top/demo-screenshots

if [ -z "${DEMO_IN_NAMESPACE:-}" ]; then
  bash "$top/scripts/packages.sh"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target brennoch-publish screen_grab
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # A key made for this demo only; the launcher is built to trust it alone.
  "$build/tools/brennoch-publish" keygen "$work/demo-key.pem" >"$work/keygen.txt"
  public_key=$(sed -n 's/.*-DLAUNCHER_UPDATE_PUBLIC_KEYS=//p' "$work/keygen.txt")
  cmake -S "$top" -B "$build/demo" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DLAUNCHER_UPDATE_PUBLIC_KEYS="$public_key" >/dev/null
  cmake --build "$build/demo" --target brennoch-launcher
  export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
  DEMO_IN_NAMESPACE=1 DEMO_WORK=$work unshare --user --map-root-user --net bash "$0"
  exit $?
fi

ip link set lo up
work=$DEMO_WORK
. "$top/scripts/lib/local_stack.sh"
launcher_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  stack_stop_all
}
trap cleanup EXIT INT TERM

echo "Publishing three signed versions of the sample game..."
stack_publish "$build" "$work/updates" "$work" 3 "$work/demo-key.pem"
"$build/tools/brennoch-publish" check "$work/updates" --sign "$work/demo-key.pem"
stack_start_nginx "$work" "$work/updates" 600k
stack_start_game_server
stack_install_launcher "$build/demo/src/app/brennoch-launcher" "$work/install"

unset LAUNCHER_PREVIEW
start_launcher() {
  stack_run_launcher "$work"
  launcher_pid=$STACK_LAUNCHER_PID
}

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting the launcher: watch it update, count down and start the game."
  start_launcher
  wait "$launcher_pid" || true
  launcher_pid=""
  cat "$work/install/launch_record.txt" 2>/dev/null || echo "The game was not started."
  exit 0
fi

echo "No display here: running under Xvfb and saving screenshots."
mkdir -p "$shots"
export DISPLAY=:77 QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work/tmp
# -noreset: the demo starts one launcher after another, and a display that resets between
# them refuses the next one.
Xvfb "$DISPLAY" -screen 0 844x516x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X77 ] && break; sleep 0.1; done
grab() { "$build/tools/screen_grab" "$shots/$1.png" && echo "  saved $shots/$1.png"; }
wait_for() { stack_wait_for "$@"; }
part_file() { ls "$work/install/.launcher_cache/"*.part >/dev/null 2>&1; }
# The version file appears only once the first version is installed: until then, no noise.
version_file=$work/install/game/update.ini
updated() { [ -e "$version_file" ] && [ "$(tr -d '\r\n' <"$version_file")" = 3 ] && [ ! -e "$work/install/.launcher_cache" ]; }

start_launcher
sleep 0.3 && grab 1-checking
wait_for 60 part_file && sleep 0.5 && grab 2-downloading
wait_for 120 updated && sleep 1.5 && grab 3-ready-countdown
wait "$launcher_pid" || true
launcher_pid=""
cat "$work/install/launch_record.txt" 2>/dev/null || echo "The game was not started."

echo "The repair question in each language, Qt's own buttons included."
settings_dir=$work/profile/Documents/Kestrovar/Launcher
launcher_window() { xdotool search --onlyvisible --name '^Brennoch Launcher$' 2>/dev/null | head -n 1; }
window_shown() { [ -n "$(launcher_window)" ]; }
for language in pt_BR en zh_CN; do
  mkdir -p "$settings_dir"
  printf '{\n  "language": "%s",\n  "auto_launch": false\n}' "$language" >"$settings_dir/settings.json"
  start_launcher
  wait_for 20 window_shown && sleep 2
  # The repair button, in window coordinates: the download panel at (34, 424), the button
  # 480 px into it.
  xdotool mousemove --window "$(launcher_window)" 560 455 click 1
  sleep 1 && grab "5-repair-question-$language"
  kill "$launcher_pid" 2>/dev/null || true
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=""
done

echo "A game that cannot start: the critical box."
cp "$work/install/game.exe" "$work/game.exe.saved"
printf 'not a program' >"$work/install/game.exe"
start_launcher
wait_for 20 window_shown && sleep 2
# Play, in window coordinates: the panel at (34, 424), the button 580 px into it.
xdotool mousemove --window "$(launcher_window)" 708 455 click 1
sleep 1 && grab 6-launch-error
kill "$launcher_pid" 2>/dev/null || true
wait "$launcher_pid" 2>/dev/null || true
launcher_pid=""
mv "$work/game.exe.saved" "$work/install/game.exe"

echo "The window on screens scaled to 150 % and 200 %."
for scale in 1.5 2; do
  size="$(awk -v s="$scale" 'BEGIN { printf "%dx%d", 844 * s, 516 * s }')"
  Xvfb :78 -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
  scaled_xvfb=$!
  for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X78 ] && break; sleep 0.1; done
  DISPLAY=:78 QT_SCALE_FACTOR=$scale start_launcher
  sleep 4 && DISPLAY=:78 grab "7-scaled-${scale}x"
  kill "$launcher_pid" 2>/dev/null || true
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=""
  kill "$scaled_xvfb" 2>/dev/null || true
  wait "$scaled_xvfb" 2>/dev/null || true
done

echo "Now the update server goes away, to show what a player sees then."
stack_stop_all
rm -rf "$work/install" "$work/profile"
stack_install_launcher "$build/demo/src/app/brennoch-launcher" "$work/install"
start_launcher
sleep 4 && grab 4-failure-box
echo "Screenshots are in $shots"
