#!/usr/bin/env bash
# End-to-end tests of the real brennoch-launcher.exe under Wine: the folder an operator ships
# (brennoch-launcher-windows.zip) with no other DLL on the path, a fresh Wine prefix and a window
# server of its own per case, nginx and the game port in a private network namespace.
# Usage: wine_e2e.sh CASE WINDOWS_BUILD_DIR LINUX_BUILD_DIR LAUNCH_ARGUMENT
#   WINDOWS_BUILD_DIR: from scripts/windows-build.sh; LINUX_BUILD_DIR: brennoch-publish for the
#   update directory.
set -euo pipefail
if [ -z "${E2E_IN_NAMESPACE:-}" ]; then
  exec unshare --user --map-root-user --net --mount env E2E_IN_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up

case_name=$1
windows_build=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
launch_argument=$4
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/lib/local_stack.sh"
unset LAUNCHER_PREVIEW WINEPATH
helpers="$windows_build/wine-e2e"

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all HOME="$work/home" WINEDLLOVERRIDES="mscoree,mshtml="
launcher_pid=""
xvfb_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  stack_stop_all
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL (wine $case_name): $*" >&2
  echo "--- http log" >&2
  cat "$work/nginx/http.log" >&2 2>/dev/null || true
  echo "--- launcher output" >&2
  tail -n 20 "$work/launcher.log" >&2 2>/dev/null || true
  echo "--- windows shown" >&2
  for window in $(timeout 10 xdotool search --onlyvisible --name . 2>/dev/null); do
    timeout 10 xdotool getwindowname "$window" >&2 2>/dev/null || true
  done
  exit 1
}
wait_for() { stack_wait_for "$@"; }

mkdir -p "$HOME"
screen=1024x768
work_area=""
xvfb_options=()
case "$case_name" in
the_window_fits_a_small_screen_at_150_percent)
  # A laptop's screen with a 48-pixel taskbar below, as a window manager announces it. Without
  # -noreset the display forgets the root window's properties whenever no client is connected.
  screen=1280x800
  work_area='0, 0, 1280, 752'
  xvfb_options=(-noreset)
  ;;
the_held_file_hint_fits_its_line_at_192_dpi)
  # Room for the window at 200 %: 960 x 600 of its logical pixels.
  screen=1920x1200
  ;;
esac
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp "${xvfb_options[@]}" >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
wait_for 10 grep -q . "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
# Wine reads the work area when the prefix's desktop starts.
if [ -n "$work_area" ]; then
  xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA "$work_area"
fi
wineboot --init >/dev/null 2>&1
wineserver -w

# The launcher as a player unpacks it, with the game's executable beside it.
install_launcher() {
  rm -rf "$work/install" "$work/brennoch-launcher-windows"
  (cd "$work" && unzip -q "$windows_build/brennoch-launcher-windows.zip")
  mv "$work/brennoch-launcher-windows" "$work/install"
  cp "$helpers/fake_game.exe" "$work/install/game.exe"
}
start_launcher() {
  (cd "$work" && exec wine "$work/install/brennoch-launcher.exe" >>"$work/launcher.log" 2>&1) &
  launcher_pid=$!
}
# The same, with what the launcher sends to the debugger output in debug_output.txt.
start_launcher_watched() {
  (cd "$work" && exec wine "$helpers/debug_output.exe" "$(win_path "$work/install/brennoch-launcher.exe")" \
    >>"$work/debug_output.txt" 2>>"$work/launcher.log") &
  launcher_pid=$!
}
launcher_ended() { ! kill -0 "$launcher_pid" 2>/dev/null; }
# Waits a while for every program of the prefix to end; now and then its wineserver never ends
# although nothing runs any more.
settle() { timeout 60 wineserver -w || true; }
# Sets launcher_code to how the launcher ended.
reap_launcher() {
  launcher_code=0
  wait "$launcher_pid" || launcher_code=$?
  launcher_pid=""
}
# Bounded: under Wine an xdotool query now and then waits for ever on the window server.
windows_named() { timeout 10 xdotool search --onlyvisible --name "$1" 2>/dev/null || true; }
window_shown() { [ -n "$(windows_named "$1")" ]; }
click_close() { # the close button at the window's top right
  xdotool mousemove --window "$1" 822 15 click 1
}

win_path() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
unix_path() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }
user_folder() { unix_path 'C:\users\'"$(wine cmd /c 'echo %USERNAME%' 2>/dev/null | tr -d '\r')"; }
installed_version() { cat "$work/install/game/update.ini" 2>/dev/null | tr -d '\r\n'; }
version_file_is() { [ "$(od -An -c "$work/install/game/update.ini" 2>/dev/null | tr -d ' \n')" = "$1\r\n" ]; }
version_is() { [ "$(installed_version)" = "$1" ]; }
served() { grep -q "GET /Launcher/$1 HTTP/1.1\" 200" "$work/nginx/$2.log"; }

# Runs a command line exactly as a script writes it (Windows paths, its own quotes) and sets
# run_code to the exit code that reaches the caller.
run_windows() {
  run_code=0
  COMMAND_LINE="$1" wine "$helpers/run_command_line.exe" >/dev/null 2>&1 || run_code=$?
}
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrovar Brennoch'
# The value NAME of the Installed-apps entry KEY, empty when there is none.
entry_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z]* *//p"
}
entry_exists() { wine reg query "$1" >/dev/null 2>&1; }
# The silent uninstall of the install in FOLDER, waited for and its exit code in run_code: with
# _?= it runs in place (else it copies itself away and returns 0 at once), so it leaves itself
# and the folder, which the caller removes.
uninstall_in_place() {
  run_windows "\"$(win_path "$1/uninstall.exe")\" /S _?=$(win_path "$1")"
  if ((run_code == 0)); then
    [ "$(ls -A "$1")" = uninstall.exe ] || [ -n "${2:-}" ] ||
      fail "the uninstall left more than uninstall.exe in $1: $(ls -A "$1" | tr "\n" " ")"
    rm -f "$1/uninstall.exe"
    rmdir "$1" 2>/dev/null || true
  fi
}

# Installs silently into the default folder (set in installed) and marks its Qt6Core.dll, which
# an upgrade must replace: the shipped bytes are in shipped-Qt6Core.dll, the marked ones in
# marked-Qt6Core.dll. The mark goes after the library's last section, where the loader never looks.
install_and_mark_a_library() {
  run_windows "\"$(win_path "$windows_build/brennoch-launcher-setup.exe")\" /S"
  [ "$run_code" -eq 0 ] || fail "the silent install ended with $run_code"
  wineserver -w
  installed="$(user_folder)/AppData/Local/Programs/Brennoch"
  cp "$installed/Qt6Core.dll" "$work/shipped-Qt6Core.dll"
  printf 'mark' >>"$installed/Qt6Core.dll"
  cp "$installed/Qt6Core.dll" "$work/marked-Qt6Core.dll"
}
# Starts a game that stays up as the install's game.exe (its process in game_pid).
start_busy_game() {
  cp "$helpers/busy_program.exe" "$installed/game.exe"
  (cd "$installed" && exec wine "$installed/game.exe" >/dev/null 2>&1) &
  game_pid=$!
  wait_for 60 test -e "$installed/running.txt" || fail "the stand-in game did not start"
}
end_busy_game() {
  kill "$game_pid"
  wait "$game_pid" 2>/dev/null || true
  rm "$installed/game.exe" "$installed/running.txt"
}

# An install made by the installer, with a game of one version that its launcher fetches.
setup_with_a_game() {
  setup=$(win_path "$windows_build/brennoch-launcher-setup.exe")
  profile=$(user_folder)
  installed="$profile/AppData/Local/Programs/Brennoch"
  mkdir -p "$work/tree-1"
  stack_make_game_tree "$work/tree-1" 1
  cp "$helpers/fake_game.exe" "$work/tree-1/game.exe"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-1" >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
}
# The launcher of the install in FOLDER runs until it has started the game, which then ends; the
# game's record goes.
run_installed_launcher() {
  (cd "$work" && exec wine "$1/brennoch-launcher.exe" >>"$work/launcher.log" 2>&1) &
  launcher_pid=$!
  wait_for 120 test -e "$1/launch_record.txt" || fail "the launcher in $1 did not start the game"
  wait_for 60 launcher_ended || fail "the launcher did not end after the launch"
  reap_launcher
  settle
  rm "$1/launch_record.txt"
}
# Another program (an editor, a virus scan) run from a folder of its own holds FILE open, as
# holder_start does, until other_program_stop.
other_program_start() {
  mkdir -p "$work/editor"
  cp "$helpers/fake_game.exe" "$work/editor/editor.exe"
  printf '%s' "$(win_path "$1")" >"$work/editor/keep_running"
  (cd "$work/editor" && exec wine "$work/editor/editor.exe" >/dev/null 2>&1) &
  holder_pid=$!
  wait_for 60 test -e "$work/editor/launch_record.txt" || fail "the other program did not start"
}
other_program_stop() {
  rm "$work/editor/keep_running"
  wait "$holder_pid" || fail "the program holding the file did not end cleanly"
}
# The uninstaller of the install in FOLDER, started as Installed apps starts it; with "in-place",
# run where it is, waited for with _?= and its exit code in uninstall.code.
start_uninstaller() {
  rm -f "$work/uninstall.code"
  if [ "${2:-}" = in-place ]; then
    (run_windows "\"$(win_path "$1/uninstall.exe")\" _?=$(win_path "$1")"
      echo "$run_code" >"$work/uninstall.code") &
  else
    (cd "$work" && exec wine "$1/uninstall.exe" >/dev/null 2>&1) &
  fi
}

# The boxes and pages a player answers, read and answered through their controls.
# Bounded, as the window server's queries are.
dialog() { timeout 20 wine "$helpers/dialog.exe" "$@" 2>/dev/null; }
shown() { dialog text | tr -d '\r'; }
shows() { shown | grep -qF -- "$1"; }
# Each look starts a Wine program, which takes a while: bounded by the clock, not by tries.
within() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
press() { within 30 dialog press "$1" || fail "no button '$1' to press: $(shown | tr "\n" "|")"; }
expect_shown() { within 60 shows "$1" || fail "not shown: '$1'; shown: $(shown | tr "\n" "|")"; }

expect_launch() {
  wait_for 120 test -e "$work/install/launch_record.txt" || fail "the game was not started"
  wait_for 60 launcher_ended || fail "the launcher did not end after the launch"
  reap_launcher
  [ "$launcher_code" -eq 0 ] || fail "the launcher ended with code $launcher_code"
  local expected
  expected=$(printf 'arguments: 1\n[%s]\ncwd: %s' "$launch_argument" "$(win_path "$work/install")")
  [ "$(cat "$work/install/launch_record.txt")" = "$expected" ] ||
    fail "the game was started otherwise: $(cat "$work/install/launch_record.txt")"
}

# Version 1 published and installed by a first start, which started the game once; the game has
# ended and its record is gone.
installed_at_version_one() {
  stack_publish "$build" "$work/updates" "$work" 1 >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  install_launcher
  start_launcher
  expect_launch
  settle
  rm "$work/install/launch_record.txt"
}
publish_version_two() {
  cp -a "$work/tree-1" "$work/tree-2" && stack_make_game_tree "$work/tree-2" 2
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-2" --changed-since "$work/tree-1" >/dev/null
}
# holder_start PROGRAM: the stand-in game at PROGRAM, started in the install folder as a program
# the player uses, stays up holding game\maps\world.map (which version 2 replaces) open until
# holder_stop; its pid in holder_pid.
holder_start() {
  printf 'game\\maps\\world.map' >"$work/install/keep_running"
  (cd "$work/install" && exec wine "$1" >/dev/null 2>&1) &
  holder_pid=$!
  wait_for 60 test -e "$work/install/launch_record.txt" || fail "$1 did not start"
  rm "$work/install/launch_record.txt"
}
holder_stop() {
  rm "$work/install/keep_running"
  wait "$holder_pid" || fail "the program holding the file did not end cleanly"
}

# A test authority and a certificate for 127.0.0.1 that it signed, for nginx.
make_test_authority() {
  mkdir -p "$work/nginx"
  stack_make_authority "$work" ca
  stack_make_server_certificate "$work" ca server IP:127.0.0.1
  cp "$work/server.pem" "$work/nginx/cert.pem"
  cp "$work/server.key" "$work/nginx/key.pem"
}

case "$case_name" in
fresh_install_falls_back_to_http_and_launches)
  stack_publish "$build" "$work/updates" "$work" 3 >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  install_launcher
  start_launcher
  expect_launch
  version_file_is 3 || fail "update.ini is not '3' and CR LF: $(od -c "$work/install/game/update.ini")"
  for v in 1 2 3; do
    [ -f "$work/install/game/data/assets_$v.pak" ] || fail "version $v's files are missing"
  done
  cmp -s "$work/install/game/maps/world.map" "$work/tree-3/game/maps/world.map" ||
    fail "world.map is not version 3's"
  served game-3.zip http || fail "the packages did not come over http"
  [ ! -s "$work/nginx/https.log" ] || fail "a request got past the certificate nobody trusts"
  [ ! -e "$work/install/.launcher_cache" ] || fail "the download cache is still there"
  ;;
trusted_authority_serves_over_https)
  make_test_authority
  wine "$helpers/import_root_ca.exe" "$(win_path "$work/ca.pem")" >/dev/null 2>&1 ||
    fail "the test authority could not be imported"
  stack_publish "$build" "$work/updates" "$work" 2 >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  install_launcher
  # Which libraries load, to prove that every plugin shipped is used.
  WINEDEBUG=+loaddll start_launcher
  expect_launch
  version_is 2 || fail "the local version is '$(installed_version)', not 2"
  served game-2.zip https || fail "the packages did not come over https"
  for plugin in $(cd "$work/install" && find . -mindepth 2 -iname '*.dll'); do
    grep -qi "Loaded L\".*\\\\$(basename "$plugin")\"" "$work/launcher.log" ||
      fail "the plugin $plugin ships but never loaded"
  done
  ! grep -q 'GET /Launcher/game' "$work/nginx/http.log" || fail "a package came over http"
  ;;
second_copy_shows_the_notice_and_leaves)
  install_launcher
  export LAUNCHER_PREVIEW=1
  start_launcher
  first=$launcher_pid
  wait_for 60 window_shown '^Brennoch Launcher$' || fail "the launcher window did not appear"
  main_window=$(windows_named '^Brennoch Launcher$')
  # The player minimised the launcher and forgot it; the second copy brings it back.
  wine "$helpers/window_state.exe" minimise 'Brennoch Launcher' >/dev/null 2>&1 ||
    fail "the first copy's window could not be minimised"
  start_launcher
  second=$launcher_pid
  two_windows() { [ "$(windows_named '^Brennoch Launcher$' | wc -l)" -eq 2 ]; }
  wait_for 60 two_windows || fail "the second copy showed no notice"
  notice=$(windows_named '^Brennoch Launcher$' | grep -vx "$main_window")
  sleep 0.5
  kill -0 "$second" 2>/dev/null || fail "the second copy ended before its notice was closed"
  xdotool windowactivate --sync "$notice" key Return 2>/dev/null ||
    xdotool windowfocus --sync "$notice" key Return
  wait_for 30 launcher_ended || fail "the second copy did not leave"
  reap_launcher
  [ "$launcher_code" -eq 0 ] || fail "the refused copy ended with code $launcher_code"
  launcher_pid=$first
  kill -0 "$first" 2>/dev/null || fail "the first copy was disturbed"
  window_shown '^Brennoch Launcher$' || fail "the first copy's window went"
  state=$(wine "$helpers/window_state.exe" read 'Brennoch Launcher' 2>/dev/null | tr -d '\r' | tr '\n' ' ')
  [ "$state" = "restored foreground " ] || fail "the first copy's window is not brought forward: $state"
  click_close "$main_window"
  wait_for 30 launcher_ended || fail "closing the window did not end the first copy"
  reap_launcher
  [ "$launcher_code" -eq 0 ] || fail "closing the window ended the launcher with code $launcher_code"
  ;;
settings_live_in_documents_and_the_saved_language_is_used)
  # An update that fails shows its message box, titled in the player's language.
  stack_publish "$build" "$work/updates" "$work" 1 >/dev/null
  cp "$work/updates/game-1.zip" "$work/broken.zip"
  printf 'not the package' >"$work/updates/game-1.zip"
  stack_start_nginx "$work" "$work/updates"
  profile=$(user_folder)
  [ -d "$profile" ] || fail "the Wine user has no profile folder"
  mkdir -p "$profile/AppData/Local/CorvathGameLauncher"
  printf '{"language": "pt_BR", "auto_launch": true}' \
    >"$profile/AppData/Local/CorvathGameLauncher/settings.json"
  install_launcher
  start_launcher
  wait_for 60 window_shown '^Não foi possível atualizar' ||
    fail "no failure box in the carried-over language (pt_BR)"
  settings="$profile/Documents/Kestrovar/Launcher/settings.json"
  [ -f "$settings" ] || fail "no settings file in Documents\\Kestrovar\\Launcher"
  kill "$launcher_pid"
  reap_launcher
  wineserver -w
  # What the settings dialog writes, now with another language: the next start uses it.
  rm -r "$profile/AppData/Local/CorvathGameLauncher"
  printf '{\r\n  "language": "zh_CN",\r\n  "auto_launch": true\r\n}' >"$settings"
  start_launcher
  wait_for 60 window_shown '^无法更新' || fail "no failure box in the saved language (zh_CN)"
  ;;
closing_during_a_slow_download_stops_it_and_the_next_start_goes_on)
  stack_publish "$build" "$work/updates" "$work" 3 >/dev/null
  # A plain directory, as one published before file lists: its packages go in one by one, so the
  # first is installed while the second downloads.
  sed -i -E '/<(files|changes)(-sha256|-size)?>/d' "$work/updates/Updates.xml"
  stack_start_nginx "$work" "$work/updates" 100k
  stack_start_game_server
  install_launcher
  start_launcher
  wait_for 60 window_shown '^Brennoch Launcher$' || fail "the launcher window did not appear"
  window=$(windows_named '^Brennoch Launcher$')
  downloading_second() { version_is 1 && ls "$work/install/.launcher_cache/"*.part >/dev/null 2>&1; }
  wait_for 120 downloading_second || fail "the second package's download was never under way"
  click_close "$window"
  wait_for 15 launcher_ended || fail "closing the window did not stop the download"
  reap_launcher
  [ "$launcher_code" -eq 0 ] || fail "closing the window ended the launcher with code $launcher_code"
  version_is 1 || fail "the local version moved to '$(installed_version)' on a stopped download"
  stack_stop_all
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  start_launcher
  expect_launch
  version_is 3 || fail "the next start did not finish the update"
  ! served game-1.zip http || fail "the next start fetched the first package again"
  ;;
launcher_updates_itself)
  # Version 1 ships the launcher's Qt6Core.dll as it is; version 2 carries a new executable and a
  # new Qt6Core.dll, both in use while it installs. The DLL travels as a delta in the patch
  # package, which the launcher at version 1 takes.
  install_launcher
  printf 'new build' | cat "$work/install/brennoch-launcher.exe" - >"$work/new-launcher.exe"
  printf 'new build' | cat "$work/install/Qt6Core.dll" - >"$work/new-Qt6Core.dll"
  mkdir -p "$work/tree-1" && stack_make_game_tree "$work/tree-1" 1
  cp "$work/install/Qt6Core.dll" "$work/tree-1/Qt6Core.dll"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-1" >/dev/null
  cp -a "$work/tree-1" "$work/tree-2" && stack_make_game_tree "$work/tree-2" 2
  cp "$work/new-launcher.exe" "$work/tree-2/brennoch-launcher.exe"
  cp "$work/new-Qt6Core.dll" "$work/tree-2/Qt6Core.dll"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-2" --changed-since "$work/tree-1" >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  start_launcher_watched
  expect_launch
  version_is 2 || fail "the update with the launcher's own files did not install"
  # The run's closing figures, in the debugger output where a player's support desk finds them.
  size_of() { stat -c %s "$work/updates/$1"; }
  grep -q "^brennoch.update: update run: version 0, latest 2, installed 2; fetched [0-9]* bytes, $(($(size_of game-1.zip) + $(size_of game-2-from-1.zip))) of them packages; full packages $(($(size_of game-1.zip) + $(size_of game-2.zip))) bytes" "$work/debug_output.txt" ||
    fail "the run's closing figures are not the packages it fetched: $(cat "$work/debug_output.txt")"
  cmp -s "$work/install/brennoch-launcher.exe" "$work/new-launcher.exe" || fail "the new executable is not in place"
  cmp -s "$work/install/Qt6Core.dll" "$work/new-Qt6Core.dll" || fail "the new Qt6Core.dll is not in place"
  served game-2-from-1.zip http && ! served game-2.zip http || fail "the patch package was not used"
  # The DLL the running launcher loaded went aside at version 1, the executable at version 2.
  [ "$(find "$work/install" -name '*.launcher_old' | wc -l)" -eq 2 ] ||
    fail "the files in use were not moved aside: $(find "$work/install" -name "*.launcher_old" | tr "\n" " ")"
  wineserver -w
  rm "$work/install/launch_record.txt"
  start_launcher
  expect_launch
  [ -z "$(find "$work/install" -name '*.launcher_old')" ] || fail "an aside file is left after the next start"
  [ ! -e "$work/install/.launcher_aside" ] || fail "the aside journal is left after the next start"
  ;;
the_running_game_is_waited_for_and_never_started_twice)
  installed_at_version_one
  # The player plays: the game stays up, holding a file the next version replaces.
  holder_start "$work/install/game.exe"
  asked_index() { [ "$(grep -c 'GET /Launcher/version.txt' "$work/nginx/http.log")" -ge "$1" ]; }
  # Up to date: no countdown, so no second copy, and the launcher stays open.
  start_launcher
  wait_for 60 asked_index 2 || fail "the launcher did not check for updates"
  sleep 15 # longer than the countdown
  [ ! -e "$work/install/launch_record.txt" ] || fail "a second copy of the game was started"
  ! launcher_ended || fail "the launcher ended though it started nothing"
  kill "$launcher_pid"
  reap_launcher
  # A new version while the game runs: nothing of it is fetched or installed until it is closed.
  publish_version_two
  start_launcher
  wait_for 60 asked_index 3 || fail "the launcher did not check for the new version"
  sleep 5
  ! grep -q 'GET /Launcher/game-2' "$work/nginx/http.log" || fail "the new version was fetched while the game runs"
  version_is 1 && cmp -s "$work/install/game/maps/world.map" "$work/tree-1/game/maps/world.map" ||
    fail "the install changed while the game runs"
  [ ! -e "$work/install/launch_record.txt" ] || fail "a second copy of the game was started"
  # The player closes the game: the update goes on by itself and then starts the game, once.
  holder_stop
  expect_launch
  version_is 2 || fail "the update did not complete once the game was closed"
  cmp -s "$work/install/game/maps/world.map" "$work/tree-2/game/maps/world.map" ||
    fail "world.map is not version 2's"
  [ -z "$(find "$work/install" -name '*.launcher_old')" ] || fail "a file of the game was moved aside"
  ;;
a_file_another_program_holds_stops_the_update_before_it_starts)
  installed_at_version_one
  publish_version_two
  # Another program (not the game) holds one of the files version 2 replaces, and keeps it.
  mkdir -p "$work/editor"
  cp "$helpers/fake_game.exe" "$work/editor/editor.exe"
  holder_start "$work/editor/editor.exe"
  start_launcher
  wait_for 120 window_shown '^Unable to update' || fail "no failure box for the held file"
  served game-2.zip http || fail "version 2 was never fetched"
  # Nothing of version 2 went in: the held file stopped it before any file was replaced.
  version_is 1 || fail "the local version moved to '$(installed_version)'"
  for file in game/maps/world.map game/version_note.txt; do
    cmp -s "$work/install/$file" "$work/tree-1/$file" || fail "$file changed: a half install"
  done
  [ ! -e "$work/install/game/data/assets_2.pak" ] || fail "a file of version 2 went in: a half install"
  [ ! -e "$work/install/launch_record.txt" ] || fail "the game was started after a failed update"
  kill "$launcher_pid"
  reap_launcher
  # Once the program lets go, the next start installs version 2.
  holder_stop
  settle
  start_launcher
  expect_launch
  version_is 2 || fail "the next start did not install version 2"
  cmp -s "$work/install/game/maps/world.map" "$work/tree-2/game/maps/world.map" ||
    fail "world.map is not version 2's"
  ;;
a_version_removes_files_and_turns_one_into_a_folder)
  # Version 2 drops a file, turns a file into a folder, and renames one only in its letter case,
  # which on Windows is the same file: it must be there afterwards, once.
  mkdir -p "$work/tree-1/data"
  stack_make_game_tree "$work/tree-1" 1
  printf 'flat' >"$work/tree-1/data/Config"
  printf 'old' >"$work/tree-1/game/dropped.txt"
  printf 'read me 1' >"$work/tree-1/Readme.txt"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-1" >/dev/null
  cp -a "$work/tree-1" "$work/tree-2"
  rm "$work/tree-2/data/Config" "$work/tree-2/game/dropped.txt" "$work/tree-2/Readme.txt"
  mkdir -p "$work/tree-2/data/Config"
  printf 'nested' >"$work/tree-2/data/Config/main.ini"
  printf 'read me 2' >"$work/tree-2/README.TXT"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-2" >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  install_launcher
  mkdir -p "$work/install/game"
  printf 'mine' >"$work/install/game/player.sav"
  start_launcher
  expect_launch
  version_is 2 || fail "the local version is '$(installed_version)', not 2"
  [ ! -e "$work/install/game/dropped.txt" ] || fail "the dropped file is still there"
  [ "$(cat "$work/install/data/Config/main.ini" 2>/dev/null)" = nested ] ||
    fail "the file did not become a folder: $(ls -la "$work/install/data")"
  readme=$(find "$work/install" -maxdepth 1 -iname readme.txt)
  [ "$(printf '%s\n' "$readme" | grep -c .)" -eq 1 ] && [ "$(cat "$readme")" = 'read me 2' ] ||
    fail "the renamed file is not there once with its new content: $readme"
  [ "$(cat "$work/install/game/player.sav")" = mine ] || fail "the player's file was touched"
  ;;
names_windows_cannot_hold_fail_the_package)
  # Each class of name Windows cannot hold, in its own package: the run ends at once with the
  # package refused, and nothing of it is written.
  names=("CON" "nul.txt" "q?.txt" "lt<gt>.txt" "co:lon.txt" "pipe|.txt" $'tab\t.txt' "trailing." "trailing ")
  install_launcher
  for name in "${names[@]}"; do
    # Made by hand, as a hostile or careless server would serve it.
    rm -rf "$work/updates" && mkdir -p "$work/updates"
    python3 - "$work/updates" "$name" <<'PY'
import hashlib, os, sys, zipfile
folder, name = sys.argv[1], sys.argv[2]
package = os.path.join(folder, "game-1.zip")
with zipfile.ZipFile(package, "w") as archive:
    archive.writestr("game/a.txt", "fine")
    archive.writestr("game/" + name, "hostile")
data = open(package, "rb").read()
with open(os.path.join(folder, "Updates.xml"), "w") as index:
    index.write("<updates><update><version>1</version><file>game-1.zip</file><sha256>%s</sha256>"
                "<size>%d</size></update></updates>\n" % (hashlib.sha256(data).hexdigest(), len(data)))
open(os.path.join(folder, "version.txt"), "w").write("1\n")
PY
    stack_stop_all
    stack_start_nginx "$work" "$work/updates"
    start_launcher
    wait_for 60 window_shown '^Unable to update' || fail "no failure box for the name '$name'"
    kill "$launcher_pid"
    reap_launcher
    wineserver -w
    [ -z "$(installed_version)" ] || fail "the package with '$name' was installed"
    [ ! -e "$work/install/game/a.txt" ] || fail "a file of the package with '$name' was installed"
    [ -z "$(find "$work/install" -path '*launcher_extract_*' -name '*.txt' 2>/dev/null)" ] ||
      fail "extracted files of the package with '$name' were left"
  done
  ;;
a_path_longer_than_windows_allows_installs_is_replaced_and_removed)
  # The full path of this file passes 300 characters on the player's disk, beyond the 260 that
  # Windows programs are held to unless they ask otherwise.
  long="game/$(printf 'a%.0s' {1..60})/$(printf 'b%.0s' {1..60})/$(printf 'c%.0s' {1..60})/$(printf 'd%.0s' {1..60})/long_file_name_of_the_deepest_file.txt"
  mkdir -p "$work/tree-1/$(dirname "$long")"
  stack_make_game_tree "$work/tree-1" 1
  printf 'deep 1' >"$work/tree-1/$long"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-1" >/dev/null 2>&1
  cp -a "$work/tree-1" "$work/tree-2"
  printf 'deep 2' >"$work/tree-2/$long"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-2" >/dev/null 2>&1
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  install_launcher
  full="$(win_path "$work/install")\\$long"
  [ "${#full}" -gt 300 ] || fail "the path is not long enough: $full"
  start_launcher
  expect_launch
  version_is 2 || fail "the local version is '$(installed_version)', not 2"
  [ "$(cat "$work/install/$long" 2>/dev/null)" = 'deep 2' ] || fail "the long path does not hold version 2's file"
  # Version 3 drops it.
  cp -a "$work/tree-2" "$work/tree-3"
  rm "$work/tree-3/$long"
  printf 'next' >"$work/tree-3/game/next.txt"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-3" >/dev/null 2>&1
  wineserver -w
  rm "$work/install/launch_record.txt"
  start_launcher
  expect_launch
  version_is 3 || fail "the local version is '$(installed_version)', not 3"
  [ ! -e "$work/install/$long" ] || fail "the dropped file with the long path is still there"
  [ -z "$(find "$work/install" -path '*launcher_extract_*' 2>/dev/null)" ] || fail "an extraction folder was left"
  ;;
legacy_logs_are_removed_but_never_through_a_link)
  # Wine cannot make links itself; it shows the file system's links to folders as reparse
  # points (a link to a file it shows as the file itself, and its RemoveDirectoryW removes what
  # a link leads to, so the link inside stays here, where Windows would remove it).
  install_launcher
  mkdir -p "$work/outside/inner" "$work/install/.launcher_logs/old/deeper"
  echo keep >"$work/outside/inner/keep.txt"
  echo log >"$work/install/.launcher_logs/old/deeper/a.log"
  echo log >"$work/install/.launcher_logs/b.log"
  ln -s "$work/outside/inner" "$work/install/.launcher_logs/old/link_to_folder"
  export LAUNCHER_PREVIEW=1
  start_launcher
  wait_for 60 window_shown '^Brennoch Launcher$' || fail "the launcher window did not appear"
  [ ! -e "$work/install/.launcher_logs/b.log" ] && [ ! -e "$work/install/.launcher_logs/old/deeper" ] ||
    fail "the legacy log files are still there"
  [ "$(cat "$work/outside/inner/keep.txt" 2>/dev/null)" = keep ] || fail "a file was deleted through a link"
  click_close "$(windows_named '^Brennoch Launcher$')"
  wait_for 30 launcher_ended || fail "the launcher did not end"
  reap_launcher
  # A link named like the folder stays, and so does what it leads to.
  rm -rf "$work/install/.launcher_logs"
  ln -s "$work/outside" "$work/install/.launcher_logs"
  start_launcher
  wait_for 60 window_shown '^Brennoch Launcher$' || fail "the launcher window did not appear"
  [ -L "$work/install/.launcher_logs" ] || fail "the link named .launcher_logs was removed"
  [ "$(cat "$work/outside/inner/keep.txt" 2>/dev/null)" = keep ] || fail "a file was deleted through the link"
  ;;
both_executables_carry_icon_version_and_manifest)
  # As Explorer, the taskbar and the loader read them from the folders operators ship.
  (cd "$work" && unzip -q "$windows_build/brennoch-launcher-windows.zip" &&
    unzip -q "$windows_build/brennoch-publish-windows.zip")
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$windows_build/CMakeCache.txt")
  publisher=$(sed -n 's/^LAUNCHER_PUBLISHER:STRING=//p' "$windows_build/CMakeCache.txt")
  for exe in brennoch-launcher-windows/brennoch-launcher.exe brennoch-publish-windows/brennoch-publish.exe; do
    wine "$helpers/read_resources.exe" "$(win_path "$work/$exe")" 2>/dev/null | tr -d '\r' >"$work/resources.txt" ||
      fail "the resources of $exe could not be read: $(cat "$work/resources.txt")"
    has() { grep -qF -- "$1" "$work/resources.txt" || fail "$exe: no '$1' in: $(cat "$work/resources.txt")"; }
    has "icon sizes: 16 20 24 32 40 48 64 128 256"
    has "extracted icon: 32x32"
    has "ProductVersion: $version"
    has "FileVersion: $version"
    has "CompanyName: $publisher"
    has "OriginalFilename: $(basename "$exe")"
    has '<requestedExecutionLevel level="asInvoker"'
    has '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2</dpiAwareness>'
    has '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>'
    has 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"'
    has '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>'
  done
  ;;
the_taskbar_minimises_and_restores_the_window)
  install_launcher
  export LAUNCHER_PREVIEW=1
  start_launcher
  wait_for 60 window_shown '^Brennoch Launcher$' || fail "the launcher window did not appear"
  wine "$helpers/window_style.exe" 'Brennoch Launcher' 2>/dev/null | tr -d '\r' >"$work/style.txt" ||
    fail "the window cannot be minimised and restored: $(tr "\n" " " <"$work/style.txt")"
  window_shown '^Brennoch Launcher$' || fail "the window is not back after the restore"
  ;;
the_window_fits_a_small_screen_at_150_percent)
  # 1280 x 800 at 150 % (144 DPI) with a 48-pixel taskbar below (set up with the display): the
  # work area is 1280 x 752, less than the window's 516 logical pixels at 1.5.
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1 ||
    fail "the screen's DPI could not be set"
  wineserver -w
  install_launcher
  export LAUNCHER_PREVIEW=1
  start_launcher
  wait_for 60 window_shown '^Brennoch Launcher$' || fail "the launcher window did not appear"
  wine "$helpers/window_state.exe" fit 'Brennoch Launcher' 2>/dev/null | tr -d '\r' >"$work/fit.txt"
  grep -qx 'work area 0,0 1280x752' "$work/fit.txt" || fail "Wine did not take the taskbar's work area: $(tr '\n' ' ' <"$work/fit.txt")"
  grep -qx inside "$work/fit.txt" || fail "the window runs off the work area: $(tr '\n' ' ' <"$work/fit.txt")"
  # Shrunk, not cut: the whole window is there, smaller than 516 at 1.5 (774 pixels).
  height=$(sed -n 's/^window .* [0-9]*x\([0-9]*\)$/\1/p' "$work/fit.txt")
  width=$(sed -n 's/^window .* \([0-9]*\)x[0-9]*$/\1/p' "$work/fit.txt")
  ((height <= 752 && height >= 700)) || fail "the window is $height pixels high, not shrunk to the work area"
  # The layout shrank with it: width and height in the window's own proportion.
  ((width * 516 - height * 844 <= 844 * 2 && height * 844 - width * 516 <= 844 * 2)) ||
    fail "the window is ${width}x${height}, not 844x516 shrunk alike"
  ;;
the_held_file_hint_fits_its_line_at_192_dpi)
  # At 200 % (192 DPI) the hint for a held file is longer than its line: it ends in "…" short of
  # the line's end, where a plain label cut it off mid-letter ("...or a virus s").
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 192 /f >/dev/null 2>&1 ||
    fail "the screen's DPI could not be set"
  wineserver -w
  installed_at_version_one
  publish_version_two
  mkdir -p "$work/editor"
  cp "$helpers/fake_game.exe" "$work/editor/editor.exe"
  holder_start "$work/editor/editor.exe"
  start_launcher
  wait_for 120 window_shown '^Unable to update' || fail "no failure box for the held file"
  box=$(windows_named '^Unable to update')
  xdotool windowactivate --sync "$box" key Return 2>/dev/null || xdotool windowfocus --sync "$box" key Return
  box_closed() { ! window_shown '^Unable to update'; }
  wait_for 30 box_closed || fail "the failure box did not close"
  wine "$helpers/window_state.exe" fit 'Brennoch Launcher' 2>/dev/null | tr -d '\r' >"$work/fit.txt"
  grep -q '^window .* 1688x1032$' "$work/fit.txt" || fail "the window is not at 200 %: $(tr '\n' ' ' <"$work/fit.txt")"
  # The hint line: 405 x 17 at 52, 459 of the window, twice that in the screen's pixels. Its
  # text reaches close to the line's end, stops short of its last pixels, and ends in the three
  # dots of "…", which sit low on the line where a letter cut off would stand as high as the rest.
  ink() { wine "$helpers/window_state.exe" ink 'Brennoch Launcher' "$@" 2>/dev/null | tr -d '\r'; }
  read -r _ _ line_end line_bottom <<<"$(ink 104 918 810 34)"
  [ -n "$line_bottom" ] || fail "no hint shown"
  ((line_end >= 760)) || fail "the hint ends at $line_end of 810 pixels: too short to tell"
  ((line_end <= 806)) || fail "the hint runs on to the line's end ($line_end of 810): cut off"
  read -r _ end_top _ end_bottom <<<"$(ink $((104 + line_end - 7)) 918 8 34)"
  ((end_bottom - end_top <= 4)) ||
    fail "the hint ends in something $((end_bottom - end_top + 1)) pixels high, not the dots of \"…\""
  kill "$launcher_pid"
  reap_launcher
  holder_stop
  ;;
a_start_right_after_the_game_started_finds_no_launcher)
  stack_publish "$build" "$work/updates" "$work" 1 >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  install_launcher
  start_launcher
  first=$launcher_pid
  wait_for 120 test -e "$work/install/launch_record.txt" || fail "the game was not started"
  # The player starts the launcher again at once, while the first copy still ends (it waits for
  # its threads, which took it about two seconds): a start of its own, no notice.
  rm "$work/install/launch_record.txt"
  start_launcher
  wait_for 120 test -e "$work/install/launch_record.txt" ||
    fail "the second start did not start the game; shown: $(shown | tr "\n" "|")"
  wait_for 60 launcher_ended || fail "the second launcher did not end after the launch"
  reap_launcher
  [ "$launcher_code" -eq 0 ] || fail "the second launcher ended with code $launcher_code"
  launcher_pid=$first
  wait_for 60 launcher_ended || fail "the first launcher did not end"
  reap_launcher
  [ "$launcher_code" -eq 0 ] || fail "the first launcher ended with code $launcher_code"
  ;;
installed_apps_shows_the_installed_version)
  # The entry as the installer writes it, one for another install, and another program's entry
  # naming the same folder: after the run only this install's own entry shows version 2 and the
  # folder's size.
  stack_publish "$build" "$work/updates" "$work" 2 >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  install_launcher
  uninstall='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'
  add_entry() { # NAME FOLDER
    wine reg add "$uninstall\\$1" /v InstallLocation /t REG_SZ /d "$2" /f >/dev/null 2>&1 &&
      wine reg add "$uninstall\\$1" /v DisplayVersion /t REG_SZ /d 1.0 /f >/dev/null 2>&1 &&
      wine reg add "$uninstall\\$1" /v EstimatedSize /t REG_DWORD /d 5 /f >/dev/null 2>&1 ||
      fail "the entry $1 could not be written"
  }
  add_entry 'Kestrovar Brennoch' "$(win_path "$work/install")"
  add_entry 'Kestrovar Brennoch (2)' 'C:\Games\Brennoch'
  add_entry 'Other Game' "$(win_path "$work/install")"
  start_launcher
  expect_launch
  version_is 2 || fail "the local version is '$(installed_version)', not 2"
  value() { wine reg query "$uninstall\\$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
  [ "$(value 'Kestrovar Brennoch' DisplayVersion)" = 2 ] ||
    fail "the entry shows version '$(value 'Kestrovar Brennoch' DisplayVersion)', not 2"
  # What the folder held when the run ended, before the game wrote its record.
  bytes=$(find "$work/install" -type f ! -name launch_record.txt -printf '%s\n' | awk '{ s += $1 } END { print s }')
  [ "$(($(value 'Kestrovar Brennoch' EstimatedSize)))" -eq $(((bytes + 1023) / 1024)) ] ||
    fail "the entry shows $(value 'Kestrovar Brennoch' EstimatedSize) KiB, the folder holds $bytes bytes"
  for other in 'Kestrovar Brennoch (2)' 'Other Game'; do
    [ "$(value "$other" DisplayVersion)" = 1.0 ] && [ "$(($(value "$other" EstimatedSize)))" -eq 5 ] ||
      fail "the entry '$other', not this install's, changed"
  done
  ;;
a_repair_fetches_the_damaged_file_by_range)
  # The player's repair, from the window's button: the check finds the one damaged file and the
  # launcher fetches it alone, by range, from the package of the version that last changed it.
  stack_publish "$build" "$work/updates" "$work" 2 >/dev/null
  stack_start_nginx "$work" "$work/updates"
  install_launcher
  # No countdown and no launch, so the window stays for the repair.
  settings="$(user_folder)/Documents/Kestrovar/Launcher/settings.json"
  mkdir -p "$(dirname "$settings")"
  printf '{"language": "en", "auto_launch": false}' >"$settings"
  start_launcher_watched
  closing_lines_are() { [ "$(grep -c '^brennoch.update: update run:' "$work/debug_output.txt" 2>/dev/null)" = "$1" ]; }
  wait_for 120 closing_lines_are 1 || fail "the first run did not end"
  version_is 2 || fail "the local version is '$(installed_version)', not 2"
  damaged=game/data/assets_2.pak
  printf 'damaged' | dd of="$work/install/$damaged" bs=1 seek=4096 conv=notrunc status=none
  cmp -s "$work/install/$damaged" "$work/tree-2/$damaged" && fail "the file was not damaged"
  : >"$work/nginx/http.log"
  window=$(windows_named '^Brennoch Launcher$')
  [ -n "$window" ] || fail "the launcher window is not shown"
  xdotool mousemove --window "$window" 560 455 click 1 # the repair button, left of Play
  wait_for 30 window_shown '^Repair files' || fail "the repair button asked no question"
  question=$(windows_named '^Repair files')
  xdotool windowactivate --sync "$question" key y 2>/dev/null || xdotool windowfocus --sync "$question" key y
  wait_for 120 closing_lines_are 2 || fail "the repair did not end"
  repair_line=$(grep '^brennoch.update: update run:' "$work/debug_output.txt" | tail -n1 | tr -d '\r')
  listed=$(find "$work/tree-2" -type f | wc -l)
  [[ "$repair_line" == *"version 2, latest 2, installed 2; "*"; checked $listed file(s), restored 1" ]] ||
    fail "the repair's closing line is not one file restored of $listed: $repair_line"
  cmp -s "$work/install/$damaged" "$work/tree-2/$damaged" || fail "the damaged file was not restored"
  # Version 2's package alone, its central directory and the member, each by a range.
  grep -q 'GET /Launcher/game-2.zip HTTP/1.1" 206' "$work/nginx/http.log" || fail "no range of game-2.zip was asked for"
  packages=$(grep -o 'GET /Launcher/[^ ]*\.zip HTTP/1.1" [0-9]*' "$work/nginx/http.log" | sort -u)
  [ "$packages" = 'GET /Launcher/game-2.zip HTTP/1.1" 206' ] ||
    fail "the repair asked for other packages or answers than ranges of game-2.zip: $packages"
  click_close "$window"
  wait_for 30 launcher_ended || fail "closing the window did not end the launcher"
  reap_launcher
  [ "$launcher_code" -eq 0 ] || fail "the launcher ended with code $launcher_code"
  ;;
a_deleted_folder_is_restored_by_range_at_the_next_start)
  # The player deletes a folder of the game: the next start finds its listed files missing and
  # fetches them alone, by range, from the packages of the versions that last changed them, and
  # only then says the game is up to date and starts it.
  stack_publish "$build" "$work/updates" "$work" 2 >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  install_launcher
  start_launcher
  expect_launch
  version_is 2 || fail "the local version is '$(installed_version)', not 2"
  wineserver -w
  rm -rf "$work/install/game/data"
  rm "$work/install/launch_record.txt"
  : >"$work/nginx/http.log"
  start_launcher
  expect_launch
  diff -r "$work/tree-2/game/data" "$work/install/game/data" >/dev/null ||
    fail "the deleted folder was not restored"
  grep -q 'GET /Launcher/game-1.zip HTTP/1.1" 206' "$work/nginx/http.log" &&
    grep -q 'GET /Launcher/game-2.zip HTTP/1.1" 206' "$work/nginx/http.log" ||
    fail "the two packages were not read by range"
  ! grep -q '\.zip HTTP/1.1" 200' "$work/nginx/http.log" || fail "a whole package was fetched"
  ;;
a_dropped_file_the_player_changed_is_kept)
  # Version 1 ships a profile the game then writes; version 2 drops it. The player's bytes stay.
  mkdir -p "$work/tree-1/saves"
  stack_make_game_tree "$work/tree-1" 1
  printf 'difficulty=normal\r\n' >"$work/tree-1/saves/profile.cfg"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-1" >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  install_launcher
  start_launcher_watched
  expect_launch
  version_is 1 || fail "the local version is '$(installed_version)', not 1"
  [ "$(cat "$work/install/saves/profile.cfg")" = $'difficulty=normal\r' ] || fail "version 1's profile is not installed"
  printf 'difficulty=hard\r\nname=Ilse\r\n' >"$work/install/saves/profile.cfg"
  cp -a "$work/tree-1" "$work/tree-2" && stack_make_game_tree "$work/tree-2" 2
  rm "$work/tree-2/saves/profile.cfg"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-2" >/dev/null
  wineserver -w
  rm "$work/install/launch_record.txt"
  start_launcher_watched
  expect_launch
  version_is 2 || fail "the local version is '$(installed_version)', not 2"
  [ "$(od -An -c "$work/install/saves/profile.cfg" | tr -d ' \n')" = 'difficulty=hard\r\nname=Ilse\r\n' ] ||
    fail "the player's profile is not as the player left it: $(od -c "$work/install/saves/profile.cfg" 2>&1)"
  update_line=$(grep '^brennoch.update: update run: version 1,' "$work/debug_output.txt" | tr -d '\r')
  [[ "$update_line" == *"installed 2; "*"; kept 1 dropped file(s) the player changed (saves/profile.cfg)" ]] ||
    fail "the closing line does not say the profile was kept: $update_line"
  ;;
the_installer_installs_updates_and_uninstalls_silently)
  # The game's executable comes with the first version, as the rest of the game does.
  mkdir -p "$work/tree-1"
  stack_make_game_tree "$work/tree-1" 1
  cp "$helpers/fake_game.exe" "$work/tree-1/game.exe"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-1" >/dev/null
  cp -a "$work/tree-1" "$work/tree-2" && stack_make_game_tree "$work/tree-2" 2
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-2" >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  wine "$windows_build/brennoch-launcher-setup.exe" /S >/dev/null 2>&1 || fail "the silent install failed"
  wineserver -w
  profile=$(user_folder)
  installed="$profile/AppData/Local/Programs/Brennoch"
  [ -f "$installed/brennoch-launcher.exe" ] && [ -f "$installed/platforms/qwindows.dll" ] ||
    fail "the launcher is not in AppData\\Local\\Programs\\Brennoch: $(ls "$profile/AppData/Local/Programs" 2>&1)"
  start_menu="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Brennoch.lnk"
  [ -f "$start_menu" ] || fail "no Start-menu shortcut"
  [ -f "$profile/Desktop/Brennoch.lnk" ] || fail "no desktop shortcut"
  key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrovar Brennoch'
  wine reg query "$key" 2>/dev/null | tr -d '\r' >"$work/uninstall-key.txt"
  for value in "DisplayName    REG_SZ    Brennoch" "Publisher    REG_SZ    Kestrovar" \
    "DisplayVersion    REG_SZ    $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$windows_build/CMakeCache.txt")" \
    "DisplayIcon    REG_SZ" "QuietUninstallString    REG_SZ" "EstimatedSize    REG_DWORD"; do
    grep -qF "$value" "$work/uninstall-key.txt" || fail "Installed apps lacks '$value': $(cat "$work/uninstall-key.txt")"
  done
  # The launcher runs from there and updates there.
  (cd "$work" && exec wine "$installed/brennoch-launcher.exe" >>"$work/launcher.log" 2>&1) &
  launcher_pid=$!
  wait_for 120 test -e "$installed/launch_record.txt" || fail "the installed launcher did not start the game"
  wait_for 60 launcher_ended || fail "the launcher did not end after the launch"
  reap_launcher
  [ "$(tr -d '\r\n' <"$installed/game/update.ini")" = 2 ] || fail "the installed launcher did not update to 2"
  wineserver -w
  mkdir -p "$installed/saves"
  printf 'mine' >"$installed/saves/player.sav"
  # What the settings dialog writes when the player saves.
  settings="$profile/Documents/Kestrovar/Launcher/settings.json"
  [ -d "$(dirname "$settings")" ] || fail "the launcher made no settings folder"
  printf '{\r\n  "language": "en",\r\n  "auto_launch": true\r\n}' >"$settings"
  wine "$installed/uninstall.exe" /S >/dev/null 2>&1 || fail "the silent uninstall failed"
  wineserver -w
  [ "$(cat "$installed/saves/player.sav" 2>/dev/null)" = mine ] || fail "the player's file went"
  # What the game wrote (the stand-in's record) is the player's too; the folder kept for them is
  # marked as the game's.
  left=$(cd "$installed" && find . -mindepth 1 ! -path ./saves ! -path ./saves/player.sav ! -path ./launch_record.txt ! -path ./.launcher_kept)
  [ -z "$left" ] || fail "the uninstall left: $left"
  [ -f "$installed/.launcher_kept" ] || fail "the folder kept for the player's files is not marked"
  [ ! -e "$start_menu" ] && [ ! -e "$profile/Desktop/Brennoch.lnk" ] || fail "a shortcut is left"
  [ ! -e "$profile/Documents/Kestrovar" ] || fail "the settings are left"
  ! wine reg query "$key" >/dev/null 2>&1 || fail "the entry in Installed apps is left"
  ;;
the_installer_keeps_to_a_subfolder_of_a_folder_with_other_files)
  setup=$(win_path "$windows_build/brennoch-launcher-setup.exe")
  profile=$(user_folder)
  # A folder that is not a full path is refused with its exit code, and nothing is installed.
  run_windows "\"$setup\" /S /D=Games"
  [ "$run_code" -eq 4 ] || fail "a /D= that is not a full path ended with $run_code, not 4"
  [ ! -e "$profile/AppData/Local/Programs/Brennoch" ] || fail "a refused /D= installed into the default folder"
  ! entry_exists "$uninstall_key" || fail "a refused /D= wrote an entry in Installed apps"
  # Another game's folder, with a space in its name and quoted as scripts quote it.
  games="$work/My Games"
  mkdir -p "$games/Other Game/saves"
  printf 'other' >"$games/Other Game/saves/slot.sav"
  printf 'notes' >"$games/notes.txt"
  run_windows "\"$setup\" /S /D=\"$(win_path "$games")\""
  [ "$run_code" -eq 0 ] || fail "the silent install into a folder with other files ended with $run_code"
  wineserver -w
  [ -f "$games/Brennoch/brennoch-launcher.exe" ] || fail "the launcher is not in a subfolder: $(ls "$games" | tr "\n" " ")"
  [ ! -e "$games/brennoch-launcher.exe" ] || fail "the launcher went straight into the folder with other files"
  location=$(entry_value "$uninstall_key" InstallLocation)
  [ "$location" = "$(win_path "$games/Brennoch")" ] || fail "Installed apps has '$location' as the folder"
  # The same folder again, unquoted as NSIS documents it: the install in it is upgraded.
  run_windows "\"$setup\" /S /D=$(win_path "$games")"
  [ "$run_code" -eq 0 ] || fail "installing again into the same folder ended with $run_code"
  wineserver -w
  [ ! -e "$games/Brennoch/Brennoch" ] || fail "installing again went into a subfolder of the install"
  ! entry_exists "$uninstall_key (2)" || fail "installing again into the same folder added a second entry"
  uninstall_in_place "$games/Brennoch"
  [ "$run_code" -eq 0 ] || fail "the silent uninstall ended with $run_code"
  [ "$(cat "$games/notes.txt" 2>/dev/null)" = notes ] &&
    [ "$(cat "$games/Other Game/saves/slot.sav" 2>/dev/null)" = other ] || fail "the folder's other files went"
  [ "$(cd "$games" && find . -mindepth 1 | LC_ALL=C sort | tr "\n" " ")" = "./Other Game ./Other Game/saves ./Other Game/saves/slot.sav ./notes.txt " ] ||
    fail "the folder does not hold just what it held before: $(cd "$games" && find . -mindepth 1 | tr "\n" " ")"
  ! entry_exists "$uninstall_key" || fail "the entry in Installed apps is left"
  # A game subfolder that itself holds files not the game's is refused, and nothing goes there.
  mkdir -p "$games/Brennoch"
  printf 'fan art' >"$games/Brennoch/art.png"
  run_windows "\"$setup\" /S /D=$(win_path "$games")"
  [ "$run_code" -eq 4 ] || fail "a silent install whose subfolder holds other files ended with $run_code, not 4"
  [ "$(ls -A "$games/Brennoch")" = art.png ] || fail "the refused install wrote into the subfolder: $(ls -A "$games/Brennoch" | tr "\n" " ")"
  ! entry_exists "$uninstall_key" || fail "the refused install wrote an entry in Installed apps"
  ;;
upgrade_and_uninstall_wait_for_the_launcher_and_the_game)
  setup=$(win_path "$windows_build/brennoch-launcher-setup.exe")
  install_and_mark_a_library
  export LAUNCHER_PREVIEW=1
  (cd "$work" && exec wine "$installed/brennoch-launcher.exe" >>"$work/launcher.log" 2>&1) &
  launcher_pid=$!
  wait_for 60 window_shown '^Brennoch Launcher$' || fail "the installed launcher's window did not appear"
  run_windows "\"$setup\" /S"
  [ "$run_code" -eq 3 ] || fail "the silent upgrade over a running launcher ended with $run_code, not 3"
  cmp -s "$installed/Qt6Core.dll" "$work/marked-Qt6Core.dll" || fail "the refused upgrade changed Qt6Core.dll"
  click_close "$(windows_named '^Brennoch Launcher$')"
  wait_for 30 launcher_ended || fail "closing the window did not end the launcher"
  reap_launcher
  unset LAUNCHER_PREVIEW
  run_windows "\"$setup\" /S"
  [ "$run_code" -eq 0 ] || fail "the silent upgrade with the launcher closed ended with $run_code"
  cmp -s "$installed/Qt6Core.dll" "$work/shipped-Qt6Core.dll" || fail "the upgrade did not replace Qt6Core.dll"
  # The game, already running from the install.
  start_busy_game
  run_windows "\"$setup\" /S"
  [ "$run_code" -eq 3 ] || fail "the silent upgrade with the game running ended with $run_code, not 3"
  run_windows "\"$(win_path "$installed/uninstall.exe")\" /S _?=$(win_path "$installed")"
  [ "$run_code" -eq 3 ] || fail "the silent uninstall with the game running ended with $run_code, not 3"
  [ -f "$installed/brennoch-launcher.exe" ] && [ -f "$installed/Qt6Core.dll" ] ||
    fail "the refused uninstall removed files"
  entry_exists "$uninstall_key" || fail "the refused uninstall removed the entry in Installed apps"
  end_busy_game
  uninstall_in_place "$installed"
  [ "$run_code" -eq 0 ] || fail "the silent uninstall with the game closed ended with $run_code"
  ! entry_exists "$uninstall_key" || fail "the entry in Installed apps is left"
  ;;
a_second_install_has_its_own_entry_and_the_last_uninstall_takes_the_settings)
  mkdir -p "$work/tree-1"
  stack_make_game_tree "$work/tree-1" 1
  cp "$helpers/fake_game.exe" "$work/tree-1/game.exe"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-1" >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  setup=$(win_path "$windows_build/brennoch-launcher-setup.exe")
  profile=$(user_folder)
  first="$profile/AppData/Local/Programs/Brennoch"
  second="$work/Second Brennoch"
  run_windows "\"$setup\" /S"
  [ "$run_code" -eq 0 ] || fail "the first silent install ended with $run_code"
  run_windows "\"$setup\" /S /D=$(win_path "$second")"
  [ "$run_code" -eq 0 ] || fail "the second silent install ended with $run_code"
  wineserver -w
  [ "$(entry_value "$uninstall_key" InstallLocation)" = "$(win_path "$first")" ] ||
    fail "the first entry's folder is '$(entry_value "$uninstall_key" InstallLocation)'"
  [ "$(entry_value "$uninstall_key (2)" InstallLocation)" = "$(win_path "$second")" ] ||
    fail "the second entry's folder is '$(entry_value "$uninstall_key (2)" InstallLocation)'"
  [ "$(entry_value "$uninstall_key" DisplayName)" = Brennoch ] &&
    [ "$(entry_value "$uninstall_key (2)" DisplayName)" = "Brennoch (2)" ] || fail "the entries' names are not distinct"
  start_menu="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
  [ -f "$start_menu/Brennoch.lnk" ] && [ -f "$start_menu/Brennoch (2).lnk" ] || fail "each install has no shortcut of its own"
  # The second install's launcher brings the game; the player then changes one of its files.
  (cd "$work" && exec wine "$second/brennoch-launcher.exe" >>"$work/launcher.log" 2>&1) &
  launcher_pid=$!
  wait_for 120 test -e "$second/launch_record.txt" || fail "the second install's launcher did not start the game"
  wait_for 60 launcher_ended || fail "the launcher did not end after the launch"
  reap_launcher
  wineserver -w
  [ -f "$second/game/data/assets_1.pak" ] || fail "the second install has not got the game"
  printf 'my own map\r\n' >"$second/game/maps/world.map"
  settings="$profile/Documents/Kestrovar/Launcher/settings.json"
  printf '{\r\n  "language": "en",\r\n  "auto_launch": true\r\n}' >"$settings"
  uninstall_in_place "$second" keeps-files
  [ "$run_code" -eq 0 ] || fail "the second install's silent uninstall ended with $run_code"
  [ "$(cat "$second/game/maps/world.map" 2>/dev/null)" = $'my own map\r' ] || fail "the game file the player changed went"
  [ ! -e "$second/game/data/assets_1.pak" ] && [ ! -e "$second/game.exe" ] && [ ! -e "$second/game/update.ini" ] ||
    fail "the uninstall left game files the launcher put there: $(cd "$second" && find . -type f | tr "\n" " ")"
  left=$(cd "$second" && find . -type f ! -path ./game/maps/world.map ! -path ./launch_record.txt ! -path ./.launcher_kept)
  [ -z "$left" ] || fail "the uninstall left: $left"
  ! entry_exists "$uninstall_key (2)" || fail "the second entry is left"
  [ ! -e "$start_menu/Brennoch (2).lnk" ] || fail "the second install's shortcut is left"
  entry_exists "$uninstall_key" && [ -f "$first/brennoch-launcher.exe" ] && [ -f "$start_menu/Brennoch.lnk" ] ||
    fail "uninstalling the second install touched the first"
  [ -f "$settings" ] || fail "uninstalling the second install took the settings the first one uses"
  uninstall_in_place "$first"
  [ "$run_code" -eq 0 ] || fail "the first install's silent uninstall ended with $run_code"
  [ ! -e "$profile/Documents/Kestrovar" ] || fail "the last uninstall left the settings"
  ! entry_exists "$uninstall_key" || fail "the first entry is left"
  ;;
the_interactive_installer_offers_the_install_and_names_what_runs)
  start_setup() {
    rm -f "$work/setup.code"
    (cd "$work" && code=0 && wine "$windows_build/brennoch-launcher-setup.exe" >/dev/null 2>&1 || code=$?
      echo "$code" >"$work/setup.code") &
  }
  finish_setup() {
    expect_shown "Run Brennoch"
    press "Run Brennoch" # the finish page's box that would start the launcher: cleared
    press Finish
    wait_for 60 test -s "$work/setup.code" || fail "the installer did not end"
    [ "$(cat "$work/setup.code")" = 0 ] || fail "the installer ended with $(cat "$work/setup.code")"
  }
  install_and_mark_a_library
  start_busy_game
  # The install found is offered; Yes upgrades it, and the running game is named before any
  # file is replaced, with Retry and Cancel.
  start_setup
  expect_shown "Brennoch is already installed in $(win_path "$installed")."
  press Yes
  expect_shown "Choose which features of Brennoch you want to install."
  press Install
  expect_shown "Brennoch is running."
  shows "Error opening file" && fail "a raw file error box is shown"
  cmp -s "$installed/Qt6Core.dll" "$work/marked-Qt6Core.dll" || fail "a file was replaced while the game ran"
  end_busy_game
  press Retry
  finish_setup
  cmp -s "$installed/Qt6Core.dll" "$work/shipped-Qt6Core.dll" || fail "the upgrade did not replace Qt6Core.dll"
  # No: another copy, here into a folder with other files, which gets the game's subfolder.
  games="$work/Games"
  mkdir -p "$games"
  printf 'notes' >"$games/notes.txt"
  start_setup
  expect_shown "Brennoch is already installed in"
  press No
  expect_shown "$(win_path "$(user_folder)/AppData/Local/Programs")\Brennoch (2)"
  dialog type "$(win_path "$games")" || fail "the folder page has no folder field"
  press "Next >"
  expect_shown "$(win_path "$games") already holds other files, so Brennoch gets a folder of its own in it:"
  press OK
  expect_shown "Choose which features of Brennoch you want to install."
  press Install
  finish_setup
  [ -f "$games/Brennoch/brennoch-launcher.exe" ] || fail "the second copy is not in the subfolder: $(ls "$games" | tr "\n" " ")"
  [ "$(entry_value "$uninstall_key (2)" InstallLocation)" = "$(win_path "$games/Brennoch")" ] ||
    fail "the second copy's entry has '$(entry_value "$uninstall_key (2)" InstallLocation)'"
  [ "$(entry_value "$uninstall_key" InstallLocation)" = "$(win_path "$installed")" ] || fail "the first entry changed"
  ;;
the_interactive_uninstaller_empties_only_a_folder_it_created)
  # A folder that was there before, empty, and one the installer makes: each install keeps a
  # save of the player's.
  setup=$(win_path "$windows_build/brennoch-launcher-setup.exe")
  before="$work/Was There"
  made="$work/Made By Setup"
  mkdir -p "$before"
  run_windows "\"$setup\" /S /D=$(win_path "$before")"
  [ "$run_code" -eq 0 ] || fail "the silent install into an empty folder ended with $run_code"
  run_windows "\"$setup\" /S /D=$(win_path "$made")"
  [ "$run_code" -eq 0 ] || fail "the silent install into a new folder ended with $run_code"
  wineserver -w
  for folder in "$before" "$made"; do
    mkdir -p "$folder/saves"
    printf 'mine' >"$folder/saves/slot.sav"
  done
  # Uninstalled as from Installed apps: no question about what is left in a folder that was
  # there before, and the save stays.
  (cd "$work" && exec wine "$before/uninstall.exe" >/dev/null 2>&1) &
  press Uninstall
  expect_shown "Uninstallation Complete"
  shows "Remove them too?" && fail "the uninstaller offered to empty a folder that was there before"
  press Close
  wineserver -w
  [ "$(cat "$before/saves/slot.sav" 2>/dev/null)" = mine ] || fail "the save in the folder that was there before went"
  [ "$(cd "$before" && find . -mindepth 1 | LC_ALL=C sort | tr "\n" " ")" = "./.launcher_kept ./saves ./saves/slot.sav " ] ||
    fail "the uninstall left more than the save: $(cd "$before" && find . -mindepth 1 | tr "\n" " ")"
  # The folder the installer made: the player is asked, and Yes empties it.
  (cd "$work" && exec wine "$made/uninstall.exe" >/dev/null 2>&1) &
  press Uninstall
  expect_shown "$(win_path "$made") still holds files the launcher did not put there"
  press Yes
  expect_shown "Uninstallation Complete"
  press Close
  wineserver -w
  [ ! -e "$made" ] || fail "Yes left the folder the installer made: $(cd "$made" && find . | tr "\n" " ")"
  ! entry_exists "$uninstall_key" && ! entry_exists "$uninstall_key (2)" || fail "an entry in Installed apps is left"
  ;;
a_self_updated_launcher_is_uninstalled_whole)
  # Two installs whose launchers replace themselves: version 2 brings a new executable and a new
  # Qt6Core.dll, which the running launcher moves aside. Both uninstalls leave nothing of it.
  setup=$(win_path "$windows_build/brennoch-launcher-setup.exe")
  profile=$(user_folder)
  first="$profile/AppData/Local/Programs/Brennoch"
  second="$work/Other Brennoch"
  run_windows "\"$setup\" /S"
  [ "$run_code" -eq 0 ] || fail "the first silent install ended with $run_code"
  run_windows "\"$setup\" /S /D=$(win_path "$second")"
  [ "$run_code" -eq 0 ] || fail "the second silent install ended with $run_code"
  settle
  mkdir -p "$work/tree-1"
  stack_make_game_tree "$work/tree-1" 1
  cp "$helpers/fake_game.exe" "$work/tree-1/game.exe"
  cp "$first/Qt6Core.dll" "$work/tree-1/Qt6Core.dll"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-1" >/dev/null
  cp -a "$work/tree-1" "$work/tree-2" && stack_make_game_tree "$work/tree-2" 2
  printf 'new build' | cat "$first/brennoch-launcher.exe" - >"$work/tree-2/brennoch-launcher.exe"
  printf 'new build' | cat "$first/Qt6Core.dll" - >"$work/tree-2/Qt6Core.dll"
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-2" --changed-since "$work/tree-1" >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  for folder in "$first" "$second"; do
    run_installed_launcher "$folder"
    [ "$(tr -d '\r\n' <"$folder/game/update.ini")" = 2 ] || fail "the launcher in $folder did not update to 2"
    cmp -s "$folder/brennoch-launcher.exe" "$work/tree-2/brennoch-launcher.exe" || fail "the new executable is not in $folder"
    [ -n "$(find "$folder" -name '*.launcher_old')" ] && [ -f "$folder/.launcher_aside" ] ||
      fail "the launcher's files in use were not moved aside in $folder"
  done
  # Silently, waited for: nothing but the uninstaller, which cannot remove itself, is left.
  uninstall_in_place "$first"
  [ "$run_code" -eq 0 ] || fail "the silent uninstall ended with $run_code"
  [ ! -e "$first" ] || fail "the silent uninstall left: $(ls -A "$first" | tr "\n" " ")"
  # Interactively, as from Installed apps: nothing is asked, and the folder goes.
  start_uninstaller "$second"
  press Uninstall
  expect_shown "Uninstallation Complete"
  shows "did not put there" && fail "the uninstaller asked about files the launcher did not put there"
  press Close
  settle
  [ ! -e "$second" ] || fail "the interactive uninstall left: $(cd "$second" && find . -mindepth 1 | tr "\n" " ")"
  ! entry_exists "$uninstall_key" && ! entry_exists "$uninstall_key (2)" || fail "an entry in Installed apps is left"
  ;;
a_held_game_file_is_named_and_a_second_uninstall_finishes)
  setup_with_a_game
  run_windows "\"$setup\" /S"
  [ "$run_code" -eq 0 ] || fail "the silent install ended with $run_code"
  settle
  run_installed_launcher "$installed"
  other_program_start "$installed/game/maps/world.map"
  # The box names the file as Windows writes it; the uninstall ends with 5, having removed the
  # files after it and kept the records, the launcher and the entry.
  start_uninstaller "$installed" in-place
  press Uninstall
  expect_shown 'game\maps\world.map'
  shows "Close it and uninstall again." || fail "the box does not say to uninstall again: $(shown | tr "\n" "|")"
  press OK
  expect_shown "Uninstallation Aborted"
  press Cancel
  wait_for 60 test -s "$work/uninstall.code" || fail "the uninstaller did not end"
  [ "$(cat "$work/uninstall.code")" = 5 ] || fail "the uninstall with a held file ended with $(cat "$work/uninstall.code"), not 5"
  [ -f "$installed/game/update.ini" ] && [ -f "$installed/game/update.files" ] || fail "the records went before every file"
  [ ! -e "$installed/game/version_note.txt" ] && [ ! -e "$installed/game/data/assets_1.pak" ] && [ ! -e "$installed/game.exe" ] ||
    fail "game files other than the held one stayed: $(cd "$installed" && find game -type f | tr "\n" " ")"
  [ -f "$installed/brennoch-launcher.exe" ] && entry_exists "$uninstall_key" || fail "the launcher or the entry went"
  # The program lets go: the next uninstall finishes, and only then ends with 0.
  other_program_stop
  settle
  uninstall_in_place "$installed"
  [ "$run_code" -eq 0 ] || fail "the second uninstall ended with $run_code"
  [ ! -e "$installed" ] || fail "the second uninstall left: $(ls -A "$installed" | tr "\n" " ")"
  ! entry_exists "$uninstall_key" || fail "the entry in Installed apps is left"
  ;;
a_reinstall_finds_the_saves_where_the_game_looks)
  setup_with_a_game
  run_windows "\"$setup\" /S"
  [ "$run_code" -eq 0 ] || fail "the silent install ended with $run_code"
  settle
  run_installed_launcher "$installed"
  [ "$(entry_value "$uninstall_key" DisplayVersion)" = 1 ] || fail "the entry shows version '$(entry_value "$uninstall_key" DisplayVersion)', not the game's 1"
  # An upgrade of the launcher keeps the game's version in Installed apps.
  run_windows "\"$setup\" /S"
  [ "$run_code" -eq 0 ] || fail "the silent upgrade ended with $run_code"
  [ "$(entry_value "$uninstall_key" DisplayVersion)" = 1 ] || fail "the upgrade set the version to '$(entry_value "$uninstall_key" DisplayVersion)'"
  mkdir -p "$installed/saves"
  printf 'mine' >"$installed/saves/slot1.sav"
  # Uninstalled as Installed apps does it silently: the saves stay, in a folder marked as the game's.
  wine "$installed/uninstall.exe" /S >/dev/null 2>&1 || fail "the silent uninstall failed"
  settle
  [ "$(cd "$installed" && find . -mindepth 1 | LC_ALL=C sort | tr "\n" " ")" = "./.launcher_kept ./saves ./saves/slot1.sav " ] ||
    fail "the uninstall left otherwise: $(cd "$installed" && find . -mindepth 1 | tr "\n" " ")"
  ! entry_exists "$uninstall_key" || fail "the entry in Installed apps is left"
  # Installed again into the default folder: the game goes where it was, beside the saves.
  run_windows "\"$setup\" /S"
  [ "$run_code" -eq 0 ] || fail "the silent reinstall ended with $run_code"
  settle
  [ -f "$installed/brennoch-launcher.exe" ] && [ ! -e "$installed/Brennoch" ] ||
    fail "the reinstall went elsewhere: $(ls -A "$installed" | tr "\n" " ")"
  [ ! -e "$installed/.launcher_kept" ] || fail "the reinstall left the marker"
  [ "$(entry_value "$uninstall_key" InstallLocation)" = "$(win_path "$installed")" ] || fail "the entry names '$(entry_value "$uninstall_key" InstallLocation)'"
  # The installer made the folder the first time: its uninstall may still offer to empty it.
  [ "$(entry_value "$uninstall_key" CreatedFolder)" = 0x1 ] || fail "the folder is no longer the installer's own"
  run_installed_launcher "$installed"
  [ "$(cat "$installed/saves/slot1.sav" 2>/dev/null)" = mine ] || fail "the saves are not where the game looks"
  [ "$(tr -d '\r\n' <"$installed/game/update.ini")" = 1 ] || fail "the reinstalled launcher did not install the game"
  ;;
the_uninstall_removes_the_folders_the_installer_made)
  # A long folder below two folders that were not there, one with a letter outside ASCII.
  setup=$(win_path "$windows_build/brennoch-launcher-setup.exe")
  made="$work/Jogos de ação"
  folder="$made/$(printf 'a%.0s' {1..60})/$(printf 'b%.0s' {1..60})/Brennoch"
  mkdir -p "$work/Was There"
  run_windows "\"$setup\" /S /D=$(win_path "$folder")"
  [ "$run_code" -eq 0 ] || fail "the silent install ended with $run_code"
  settle
  [ -f "$folder/brennoch-launcher.exe" ] || fail "the launcher is not in $folder"
  [ "$(entry_value "$uninstall_key" CreatedParents)" = 0x3 ] || fail "the entry records '$(entry_value "$uninstall_key" CreatedParents)' folders made above the install"
  # A folder that was there before keeps the install's folder, and the one above it stays.
  run_windows "\"$setup\" /S /D=$(win_path "$work/Was There/Brennoch")"
  [ "$run_code" -eq 0 ] || fail "the second silent install ended with $run_code"
  settle
  for uninstaller in "$folder/uninstall.exe" "$work/Was There/Brennoch/uninstall.exe"; do
    wine "$uninstaller" /S >/dev/null 2>&1 || fail "the silent uninstall failed"
    settle
  done
  [ ! -e "$made" ] || fail "the folders the installer made are left: $(find "$made" | tr "\n" " ")"
  [ -d "$work/Was There" ] && [ ! -e "$work/Was There/Brennoch" ] || fail "the folder that was there went, or the install's stayed"
  ;;
a_stale_entry_does_not_keep_the_settings)
  setup=$(win_path "$windows_build/brennoch-launcher-setup.exe")
  profile=$(user_folder)
  first="$profile/AppData/Local/Programs/Brennoch"
  second="$work/Second Brennoch"
  run_windows "\"$setup\" /S"
  [ "$run_code" -eq 0 ] || fail "the first silent install ended with $run_code"
  run_windows "\"$setup\" /S /D=$(win_path "$second")"
  [ "$run_code" -eq 0 ] || fail "the second silent install ended with $run_code"
  settle
  settings="$profile/Documents/Kestrovar/Launcher/settings.json"
  mkdir -p "$(dirname "$settings")"
  printf '{\r\n  "language": "en",\r\n  "auto_launch": true\r\n}' >"$settings"
  # The player deletes the second install's folder by hand; its entry stays in Installed apps.
  rm -rf "$second"
  entry_exists "$uninstall_key (2)" || fail "the second entry is gone"
  uninstall_in_place "$first"
  [ "$run_code" -eq 0 ] || fail "the uninstall ended with $run_code"
  [ ! -e "$profile/Documents/Kestrovar" ] || fail "the stale entry kept the settings"
  ;;
a_launcher_file_still_held_goes_at_the_next_sign_in)
  setup=$(win_path "$windows_build/brennoch-launcher-setup.exe")
  installed="$(user_folder)/AppData/Local/Programs/Brennoch"
  run_windows "\"$setup\" /S"
  [ "$run_code" -eq 0 ] || fail "the silent install ended with $run_code"
  settle
  # A program (a virus scan, say) still holds one of the launcher's files once it has ended.
  other_program_start "$installed/Qt6Core.dll"
  start_uninstaller "$installed"
  press Uninstall
  expect_shown "$(win_path "$installed/Qt6Core.dll")"
  shows "the next time you sign in" || fail "the box does not say when the file goes: $(shown | tr "\n" "|")"
  press OK
  expect_shown "Uninstallation Complete"
  press Close
  [ "$(ls -A "$installed")" = Qt6Core.dll ] || fail "the uninstall left more than the held file: $(ls -A "$installed" | tr "\n" " ")"
  ! entry_exists "$uninstall_key" || fail "the entry in Installed apps is left"
  run_once='HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce'
  command=$(entry_value "$run_once" Brennoch)
  [ -n "$command" ] || fail "no RunOnce entry removes the held file"
  # The player signs in again, the program long gone: the entry's command, run as Windows runs it,
  # takes the file, the folder and itself.
  other_program_stop
  settle
  run_windows "$command"
  settle
  [ ! -e "$installed" ] || fail "the sign-in left: $(ls -A "$installed" | tr "\n" " ")"
  script=$(unix_path "$(printf '%s' "$command" | sed 's/.*""\(.*\)""$/\1/')")
  [ ! -e "$script" ] || fail "the sign-in's script is left: $script"
  ;;
the_installer_pages_at_200_percent)
  # 192 DPI: the pages as drawn, read back through their controls and pixels.
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 192 /f >/dev/null 2>&1 ||
    fail "the screen's DPI could not be set"
  settle
  rm -f "$work/setup.code"
  (cd "$work" && code=0 && wine "$windows_build/brennoch-launcher-setup.exe" >/dev/null 2>&1 || code=$?
    echo "$code" >"$work/setup.code") &
  expect_shown "Choose Install Location"
  press "Next >"
  expect_shown "Choose which features of Brennoch you want to install."
  sleep 1
  dialog layout | tr -d '\r' >"$work/layout.txt"
  back_gap=$(sed -n 's/^back gap //p' "$work/layout.txt")
  cancel_gap=$(sed -n 's/^cancel gap //p' "$work/layout.txt")
  [ -n "$back_gap" ] && ((back_gap > 0 && back_gap == cancel_gap)) ||
    fail "Back and Install are not apart as Install and Cancel: $(tr "\n" " " <"$work/layout.txt")"
  box=$(sed -n 's/^box //p' "$work/layout.txt")
  [ -n "$box" ] && ((box >= 20)) || fail "the component's box is not drawn at 200 %: $(tr "\n" " " <"$work/layout.txt")"
  press Install
  expect_shown "Run Brennoch"
  sleep 1
  dialog layout | tr -d '\r' >"$work/layout.txt"
  # The game's own picture: its night in the corner, its gold line below the name.
  corner=$(sed -n 's/^picture corner //p' "$work/layout.txt")
  line=$(sed -n 's/^picture line //p' "$work/layout.txt")
  [ -n "$corner" ] && ((16#${corner:0:2} < 0x30 && 16#${corner:4:2} > 16#${corner:0:2})) &&
    ((16#${line:0:2} > 0xa0 && 16#${line:4:2} < 0x60)) ||
    fail "the finish page does not show the game's picture: $(tr "\n" " " <"$work/layout.txt")"
  press "Run Brennoch"
  press Finish
  wait_for 60 test -s "$work/setup.code" || fail "the installer did not end"
  [ "$(cat "$work/setup.code")" = 0 ] || fail "the installer ended with $(cat "$work/setup.code")"
  ;;
*)
  fail "no such case"
  ;;
esac
echo "PASS (wine $case_name)"
