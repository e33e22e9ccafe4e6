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
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
wait_for 10 grep -q . "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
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
  # What the game wrote (the stand-in's record) is the player's too.
  left=$(cd "$installed" && find . -mindepth 1 ! -path ./saves ! -path ./saves/player.sav ! -path ./launch_record.txt)
  [ -z "$left" ] || fail "the uninstall left: $left"
  [ ! -e "$start_menu" ] && [ ! -e "$profile/Desktop/Brennoch.lnk" ] || fail "a shortcut is left"
  [ ! -e "$profile/Documents/Kestrovar" ] || fail "the settings are left"
  ! wine reg query "$key" >/dev/null 2>&1 || fail "the entry in Installed apps is left"
  ;;
*)
  fail "no such case"
  ;;
esac
echo "PASS (wine $case_name)"
