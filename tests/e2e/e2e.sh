#!/usr/bin/env bash
# End-to-end tests of the real launcher binary against nginx serving a directory made by
# brennoch-publish, with a real listener on the game port, headless.
# Usage: e2e.sh CASE BUILD_DIR LAUNCH_ARGUMENT
# Each case runs in a network namespace of its own and leaves nothing running.
set -euo pipefail
if [ -z "${E2E_IN_NAMESPACE:-}" ]; then
  exec unshare --user --map-root-user --net --mount env E2E_IN_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up

case_name=$1
build=$(cd "$2" && pwd)
launch_argument=$3
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/lib/local_stack.sh"
unset LAUNCHER_PREVIEW

work=$(mktemp -d)
launcher_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
  stack_stop_all
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*" >&2
  echo "--- http log" >&2
  cat "$work/nginx/http.log" >&2 2>/dev/null || true
  if [ -s "$work/launcher.log" ]; then
    echo "--- launcher log" >&2
    tail -n 40 "$work/launcher.log" >&2
  fi
  exit 1
}

# run_launcher BINARY: installs the launcher and starts it as a player would, in the background.
run_launcher() {
  stack_install_launcher "$1" "$work/install"
  QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} stack_run_launcher "$work" "$work/launcher.log"
  launcher_pid=$STACK_LAUNCHER_PID
}
wait_for() { stack_wait_for "$@"; }

installed_version() { cat "$work/install/game/update.ini" 2>/dev/null | tr -d '\r\n'; }
served() { grep -q "GET /Launcher/$1 HTTP/1.1\" 200" "$work/nginx/http.log"; }
cache_is_empty() { [ -d "$work/install/.launcher_cache" ] && [ -z "$(ls -A "$work/install/.launcher_cache")" ]; }
cache_is_gone() { [ ! -e "$work/install/.launcher_cache" ]; }
cache_holds() { [ "$(ls -A "$work/install/.launcher_cache" 2>/dev/null | tr '\n' ' ')" = "$*" ]; }
launcher_ended() { ! kill -0 "$launcher_pid" 2>/dev/null; }

# The operator's key, and a launcher built with its public half, in BUILD/e2e-signed.
build_signed_launcher() {
  "$build/tools/brennoch-publish" keygen "$work/operator.pem" >"$work/keygen.txt"
  public_key=$(sed -n 's/.*-DLAUNCHER_UPDATE_PUBLIC_KEYS=//p' "$work/keygen.txt")
  cmake -S "$top" -B "$build/e2e-signed" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DLAUNCHER_UPDATE_PUBLIC_KEYS="$public_key" -DLAUNCHER_GAME_LAUNCH_ARGUMENT="$launch_argument" >/dev/null
  cmake --build "$build/e2e-signed" --target brennoch-launcher >/dev/null
}

expect_launch() {
  wait_for 120 launcher_ended || fail "the launcher did not end after the countdown"
  local code=0
  wait "$launcher_pid" || code=$?
  launcher_pid=""
  [ "$code" -eq 0 ] || fail "the launcher ended with code $code"
  [ -f "$work/install/launch_record.txt" ] || fail "the game was not started"
  grep -qxF "arguments: $launch_argument" "$work/install/launch_record.txt" ||
    fail "the game got other arguments: $(cat "$work/install/launch_record.txt")"
  grep -qxF "cwd: $work/install" "$work/install/launch_record.txt" ||
    fail "the game ran elsewhere: $(cat "$work/install/launch_record.txt")"
}

# start_caching_proxy: nginx on 127.0.0.1:80 as a cache in front of the origin on 127.0.0.2, which
# keeps every answer 90 s whatever the origin says, as a CDN with a minimum lifetime does, and
# collapses concurrent misses of one key into one origin request, as CDNs do.
start_caching_proxy() {
  mkdir -p "$work/cache/store"
  stack_write_nginx_conf "$work/cache" <<CONF
  proxy_cache_path $work/cache/store keys_zone=edge:1m;
  server {
    listen 127.0.0.1:80;
    access_log $work/cache/access.log;
    location / {
      proxy_pass http://127.0.0.2;
      proxy_cache edge;
      proxy_cache_valid 200 90s;
      proxy_cache_lock on;
      proxy_ignore_headers Cache-Control Expires;
    }
  }
CONF
  nginx -c "$work/cache/nginx.conf" -p "$work/cache" &
  cache_pid=$!
  trap 'kill $cache_pid 2>/dev/null; cleanup' EXIT
  wait_for 10 stack_port_open 80 127.0.0.1 || fail "the caching proxy did not start"
}

# publish_behind_a_stale_cache FILE: version 1 signed on the origin (127.0.0.2) behind the caching
# proxy, the proxy filled with version 1's FILE, then version 2 published on the origin.
publish_behind_a_stale_cache() {
  build_signed_launcher
  stack_publish "$build" "$work/updates" "$work" 1 "$work/operator.pem" >/dev/null
  stack_start_nginx "$work" "$work/updates" 0 127.0.0.2
  start_caching_proxy
  curl -fsS -o /dev/null "http://127.0.0.1/Launcher/$1" || fail "the cache was not filled"
  cp -a "$work/tree-1" "$work/tree-2"
  stack_make_game_tree "$work/tree-2" 2
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-2" --changed-since "$work/tree-1" \
    --sign "$work/operator.pem" >/dev/null || fail "version 2 was not published"
}

# deploy_during_a_run UPLOAD...: version 1 is served from WORK/served, version 2 (40 MB more) is
# published into WORK/build-dir; then a keyed launcher starts on a fresh install while UPLOAD
# copies version 2 over at about 10 MB/s and a poller reads the served index files. Leaves the
# poller's figures in WORK/poll.txt and checks that the run ends well, at either version.
deploy_during_a_run() {
  build_signed_launcher
  stack_publish "$build" "$work/build-dir" "$work" 1 "$work/operator.pem" >/dev/null
  "$build/tools/brennoch-publish" push "$work/build-dir" "$work/served" >/dev/null ||
    fail "version 1 was not pushed"
  stack_start_nginx "$work" "$work/served"
  stack_start_game_server
  cp -a "$work/tree-1" "$work/tree-2"
  stack_make_game_tree "$work/tree-2" 2
  head -c 40000000 /dev/urandom >"$work/tree-2/game/data/music.pak"
  "$build/tools/brennoch-publish" add "$work/build-dir" "$work/tree-2" --changed-since "$work/tree-1" \
    --sign "$work/operator.pem" >/dev/null || fail "version 2 was not published"
  # The real rsync at the pace of an upload.
  mkdir -p "$work/slow"
  printf '#!/bin/sh\nexec /usr/bin/rsync --bwlimit=10000 "$@"\n' >"$work/slow/rsync"
  chmod 755 "$work/slow/rsync"
  python3 "$top/tests/e2e/index_poller.py" "$work/served" "$work/build-dir" "$work/poll.stop" \
    "$work/poll.txt" &
  local poller=$!
  run_launcher "$build/e2e-signed/src/app/brennoch-launcher"
  PATH="$work/slow:$PATH" "$@" || fail "the upload failed"
  touch "$work/poll.stop"
  wait "$poller"
  expect_launch
  case "$(installed_version)" in
  1 | 2) ;;
  *) fail "the local version is '$(installed_version)'" ;;
  esac
  poll() { sed -n "s/^$1=//p" "$work/poll.txt"; }
  echo "poller: $(poll polls) polls, $(poll missing) naming a missing file, $(poll disagreeing)" \
    "with a statement that does not cover the index, $(poll out_of_order) out of order;" \
    "the launcher ended at version $(installed_version)"
}

# fail_half_way EDIT EXPECTED_VERSION CACHED: versions 1 and 2 published, Updates.xml changed by
# the sed -E script EDIT (none when empty), game-2.zip no longer what its digest says. The run
# fails at game-2.zip and leaves the install at EXPECTED_VERSION (empty: nothing installed) with
# exactly the versions up to it, the cache holding CACHED (names each followed by a space; empty:
# nothing), no record of the run, and the game not started.
fail_half_way() {
  local edit=$1 expected=$2 cached=$3
  stack_publish "$build" "$work/updates" "$work" 2 >/dev/null
  [ -z "$edit" ] || sed -i -E "$edit" "$work/updates/Updates.xml"
  cp "$work/updates/game-1.zip" "$work/updates/game-2.zip"
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  run_launcher "$build/src/app/brennoch-launcher"
  wait_for 60 served game-2.zip || fail "the second package was never fetched"
  wait_for 30 cache_holds "$cached" ||
    fail "the cache holds '$(ls -A "$work/install/.launcher_cache" | tr '\n' ' ')', not '$cached'"
  sleep 1
  [ "$(installed_version)" = "$expected" ] ||
    fail "the local version is '$(installed_version)', not '$expected'"
  local v
  for v in 1 2; do
    if [ "$v" -le "${expected:-0}" ]; then
      [ -f "$work/install/game/data/assets_$v.pak" ] || fail "version $v is not installed"
    else
      [ ! -e "$work/install/game/data/assets_$v.pak" ] || fail "version $v was installed"
    fi
  done
  [ ! -e "$work/install/launch_record.txt" ] || fail "the game was started after a failed update"
  [ ! -e "$work/install/game/last-update.txt" ] || fail "a launcher built without the record wrote one"
}

case "$case_name" in
fresh_install_falls_back_to_http_and_launches)
  stack_publish "$build" "$work/updates" "$work" 3 >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  run_launcher "$build/src/app/brennoch-launcher"
  expect_launch
  [ "$(installed_version)" = 3 ] || fail "the local version is '$(installed_version)', not 3"
  for v in 1 2 3; do
    [ -f "$work/install/game/data/assets_$v.pak" ] || fail "version $v's files are missing"
  done
  cmp -s "$work/install/game/maps/world.map" "$work/tree-3/game/maps/world.map" || fail "world.map is not version 3's"
  served game-3.zip || fail "the packages did not come over http"
  [ ! -s "$work/nginx/https.log" ] || fail "a request got past the refused certificate"
  cache_is_gone || fail "the download cache is still there"
  ;;
failure_half_way_keeps_the_first_package)
  # A plain directory, as one published before file lists: its packages go in one by one.
  fail_half_way '/<(files|changes)(-sha256|-size)?>/d' 1 ""
  ;;
a_failed_update_leaves_its_record_for_support)
  cmake -S "$top" -B "$build/e2e-last-run" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DLAUNCHER_LAST_RUN_FILE=ON -DLAUNCHER_GAME_LAUNCH_ARGUMENT="$launch_argument" >/dev/null
  cmake --build "$build/e2e-last-run" --target brennoch-launcher >/dev/null
  stack_publish "$build" "$work/updates" "$work" 2 >/dev/null
  cp "$work/updates/game-1.zip" "$work/updates/game-2.zip"  # no longer what its digest says
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  run_launcher "$build/e2e-last-run/src/app/brennoch-launcher"
  record=$work/install/game/last-update.txt
  record_written() { [ -f "$record" ]; }
  wait_for 60 record_written || fail "the launcher left no record of its run"
  # The two versions install at once, so the run failed with nothing installed.
  head -n1 "$record" | grep -q '^update run: version 0, latest 2, failed (package_corrupted) at 0; ' ||
    fail "the record's closing line is not the run's: $(head -n1 "$record")"
  [ "$(tail -n +2 "$record")" = "$(printf 'code: package_corrupted\nfile: game-2.zip')" ] ||
    fail "the record does not name the failure and its package: $(cat "$record")"
  ! grep -qF "$work" "$record" || fail "the record names the player's folders"
  [ -z "$(installed_version)" ] || fail "the local version is '$(installed_version)', not none"
  ;;
a_listed_directory_failing_half_way_installs_nothing)
  # The versions of a run are installed at once: the first never went in alone.
  # The first package, checked, stays for the next start; the broken one goes.
  fail_half_way "" "" "game-1.zip "
  ;;
closed_game_port_means_no_launch)
  stack_publish "$build" "$work/updates" "$work" 1 >/dev/null
  stack_start_nginx "$work" "$work/updates"
  run_launcher "$build/src/app/brennoch-launcher"
  wait_for 60 cache_is_gone || fail "the update did not finish"
  version_is_1() { [ "$(installed_version)" = 1 ]; }
  wait_for 60 version_is_1 || fail "the update did not install"
  # Longer than the countdown would run.
  sleep 12
  [ ! -e "$work/install/launch_record.txt" ] || fail "the game was started with its server down"
  launcher_ended && fail "the launcher quit although the server is down"
  ;;
signed_directory_installs_only_what_was_signed)
  build_signed_launcher
  stack_publish "$build" "$work/updates" "$work" 2 "$work/operator.pem" >/dev/null
  # A tampered copy: the same packages, a manifest that its publication statement does not cover.
  cp -a "$work/updates" "$work/tampered"
  sed -i 's|<version>2</version>|<version>5</version>|' "$work/tampered/Updates.xml"
  printf '5\n' >"$work/tampered/version.txt"
  stack_start_nginx "$work" "$work/tampered"
  stack_start_game_server
  run_launcher "$build/e2e-signed/src/app/brennoch-launcher"
  wait_for 60 grep -q "GET /Launcher/publication.txt" "$work/nginx/http.log" || fail "the publication statement was not fetched"
  sleep 2
  [ -z "$(installed_version)" ] || fail "a tampered directory was installed"
  ! grep -q "GET /Launcher/game-1.zip" "$work/nginx/http.log" || fail "a package was fetched from a tampered directory"
  kill "$launcher_pid"
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=""
  # The operator signs the directory again; the earlier publication is kept aside, as someone
  # on a player's path could keep it.
  cp -a "$work/updates" "$work/earlier"
  "$build/tools/brennoch-publish" resign "$work/updates" --sign "$work/operator.pem" >/dev/null
  # The signed directory itself installs and launches.
  ln -sfn "$work/updates" "$work/nginx/root/Launcher"
  rm -rf "$work/install" "$work/profile"
  run_launcher "$build/e2e-signed/src/app/brennoch-launcher"
  expect_launch
  [ "$(installed_version)" = 2 ] || fail "the signed update did not install"
  [ -f "$work/install/game/publication.ini" ] || fail "the verified publication was not recorded"
  # Replaying the earlier, validly signed publication is refused: the game does not start.
  ln -sfn "$work/earlier" "$work/nginx/root/Launcher"
  rm -f "$work/install/launch_record.txt"
  : >"$work/nginx/http.log"
  run_launcher "$build/e2e-signed/src/app/brennoch-launcher"
  wait_for 60 grep -q "GET /Launcher/publication.txt" "$work/nginx/http.log" || fail "the publication statement was not fetched"
  sleep 12
  [ ! -e "$work/install/launch_record.txt" ] || fail "the game was started from a replayed publication"
  launcher_ended && fail "the launcher quit on a replayed publication"
  [ "$(installed_version)" = 2 ] || fail "a replayed publication changed the install"
  ;;
a_signed_release_is_taken_back_by_revert)
  # Version 2 went out by mistake; the operator publishes version 1's tree again as version 3.
  build_signed_launcher
  stack_publish "$build" "$work/updates" "$work" 2 "$work/operator.pem" >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  run_launcher "$build/e2e-signed/src/app/brennoch-launcher"
  expect_launch
  [ "$(installed_version)" = 2 ] || fail "version 2 did not install"
  "$build/tools/brennoch-publish" revert "$work/updates" --to 1 --sign "$work/operator.pem" >/dev/null ||
    fail "revert failed"
  rm -f "$work/install/launch_record.txt"
  run_launcher "$build/e2e-signed/src/app/brennoch-launcher"
  expect_launch
  [ "$(installed_version)" = 3 ] || fail "the launcher did not move forward to the revert"
  [ ! -e "$work/install/game/data/assets_2.pak" ] || fail "a file only version 2 had is still there"
  for file in game/data/assets_1.pak game/maps/world.map game/version_note.txt; do
    cmp -s "$work/install/$file" "$work/tree-1/$file" || fail "$file is not version 1's"
  done
  ;;
update_host_of_its_own_serves_the_updates)
  cmake -S "$top" -B "$build/e2e-host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DLAUNCHER_UPDATE_HOST=updates.brennoch.test -DLAUNCHER_GAME_LAUNCH_ARGUMENT="$launch_argument" >/dev/null
  cmake --build "$build/e2e-host" --target brennoch-launcher >/dev/null
  # The update host's name resolves only inside this test's namespace, to an address where only
  # the update server listens; the game server stays on 127.0.0.1, where the launcher probes it.
  printf '127.0.0.1 localhost\n127.0.0.2 updates.brennoch.test\n' >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
  stack_publish "$build" "$work/updates" "$work" 2 >/dev/null
  stack_start_nginx "$work" "$work/updates" 0 127.0.0.2
  stack_start_game_server
  run_launcher "$build/e2e-host/src/app/brennoch-launcher"
  expect_launch
  [ "$(installed_version)" = 2 ] || fail "the update host did not serve the update"
  served game-2.zip || fail "the packages did not come from the update host"
  ;;
a_stale_cache_is_ridden_out)
  # A caching proxy in front of the origin keeps the statement of the previous publication, as a
  # CDN with a minimum lifetime does; the launcher's query reaches the current one.
  publish_behind_a_stale_cache publication.txt
  stack_start_game_server
  run_launcher "$build/e2e-signed/src/app/brennoch-launcher"
  expect_launch
  [ "$(installed_version)" = 2 ] || fail "the launcher did not ride out the stale statement"
  grep -q 'GET /Launcher/publication.txt?m=[0-9]* ' "$work/cache/access.log" ||
    fail "the statement was not asked again with the minute's query"
  ;;
a_cdn_that_is_down_gives_way_to_the_origin)
  cmake -S "$top" -B "$build/e2e-hosts" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    "-DLAUNCHER_UPDATE_HOST=cdn.brennoch.test;updates.brennoch.test" \
    -DLAUNCHER_GAME_LAUNCH_ARGUMENT="$launch_argument" >/dev/null
  cmake --build "$build/e2e-hosts" --target brennoch-launcher >/dev/null
  # The CDN's name resolves to an address where nothing listens; the origin serves.
  printf '127.0.0.1 localhost\n127.0.0.3 cdn.brennoch.test\n127.0.0.2 updates.brennoch.test\n' >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
  stack_publish "$build" "$work/updates" "$work" 2 >/dev/null
  stack_start_nginx "$work" "$work/updates" 0 127.0.0.2
  stack_start_game_server
  run_launcher "$build/e2e-hosts/src/app/brennoch-launcher"
  expect_launch
  [ "$(installed_version)" = 2 ] || fail "the origin did not serve the update"
  served game-2.zip || fail "the packages did not come from the origin"
  ;;
push_never_serves_an_index_naming_a_missing_file)
  deploy_during_a_run "$build/tools/brennoch-publish" push "$work/build-dir" "$work/served"
  [ "$(poll missing)" -eq 0 ] || fail "a poll saw an index naming a file that was not there"
  [ "$(poll out_of_order)" -eq 0 ] || fail "the index files were replaced out of order"
  # Through rsync's remote protocol to a second folder; only ssh is left out.
  printf '#!/bin/sh\n# the host, then the command to run there\nshift\nexec "$@"\n' >"$work/remote-shell"
  chmod 755 "$work/remote-shell"
  RSYNC_RSH="$work/remote-shell" "$build/tools/brennoch-publish" push "$work/build-dir" \
    "origin.test:$work/second" >/dev/null || fail "the push through rsync failed"
  # The tool's own files, its lock and its cache, stay with the folder they serve.
  diff -r -x '.brennoch-publish.*' "$work/build-dir" "$work/second" >/dev/null ||
    fail "the second folder is not the published one"
  "$build/tools/brennoch-publish" check "$work/second" >/dev/null || fail "the second folder does not check"
  ;;
a_plain_rsync_upload_is_ridden_out)
  # What operators did before push: the index lands first, the packages after it.
  deploy_during_a_run rsync -a "$work/build-dir/" "$work/served/"
  ;;
a_cached_old_index_is_ridden_out_by_twenty_launchers)
  publish_behind_a_stale_cache Updates.xml
  # What players are served, seen from the cache and from the origin.
  code=0
  "$build/tools/brennoch-publish" check http://127.0.0.1/Launcher/ >"$work/check-cache.txt" 2>&1 || code=$?
  [ "$code" -eq 1 ] || fail "check of the cache ended with $code: $(cat "$work/check-cache.txt")"
  grep -q "^problem: .*Updates.xml" "$work/check-cache.txt" ||
    fail "check of the cache did not name Updates.xml: $(cat "$work/check-cache.txt")"
  "$build/tools/brennoch-publish" check http://127.0.0.2/Launcher/ >"$work/check-origin.txt" 2>&1 ||
    fail "check of the origin failed: $(cat "$work/check-origin.txt")"
  stack_start_game_server
  : >"$work/nginx/http.log"
  pids=()
  for i in $(seq 1 20); do
    stack_install_launcher "$build/e2e-signed/src/app/brennoch-launcher" "$work/p$i/install"
    QT_QPA_PLATFORM=offscreen stack_run_launcher "$work/p$i" "$work/p$i/launcher.log"
    pids+=("$STACK_LAUNCHER_PID")
  done
  trap 'kill $cache_pid "${pids[@]}" 2>/dev/null; cleanup' EXIT
  for i in $(seq 1 20); do
    pid=${pids[$((i - 1))]}
    ended() { ! kill -0 "$pid" 2>/dev/null; }
    wait_for 180 ended || fail "launcher $i did not end after the countdown"
    code=0
    wait "$pid" || code=$?
    [ "$code" -eq 0 ] || fail "launcher $i ended with code $code"
    [ -f "$work/p$i/install/launch_record.txt" ] || fail "launcher $i did not start the game"
    [ "$(tr -d '\r\n' <"$work/p$i/install/game/update.ini")" = 2 ] || fail "launcher $i is not at version 2"
  done
  grep -q 'GET /Launcher/Updates.xml?m=[0-9]* ' "$work/cache/access.log" ||
    fail "the launchers did not meet the stale index"
  index_requests=$(grep -c 'GET /Launcher/Updates.xml' "$work/nginx/http.log" || true)
  echo "twenty launchers: $index_requests request(s) for Updates.xml reached the origin"
  [ "$index_requests" -le 3 ] || fail "$index_requests requests for Updates.xml reached the origin"
  ;;
a_rotation_is_measured_before_the_new_key_signs)
  # A build with the old key and the new one, in rotation order, as the operator's guide says.
  "$build/tools/brennoch-publish" keygen "$work/old.pem" >"$work/old.txt"
  "$build/tools/brennoch-publish" keygen "$work/new.pem" >"$work/new.txt"
  key_of() { sed -n 's/.*-DLAUNCHER_UPDATE_PUBLIC_KEYS=//p' "$1"; }
  id_of() { sed -n 's/.*keys-report counts it: //p' "$1"; }
  old_id=$(id_of "$work/old.txt")
  new_id=$(id_of "$work/new.txt")
  cmake -S "$top" -B "$build/e2e-rotation" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    "-DLAUNCHER_UPDATE_PUBLIC_KEYS=$(key_of "$work/old.txt");$(key_of "$work/new.txt")" \
    -DLAUNCHER_GAME_LAUNCH_ARGUMENT="$launch_argument" >/dev/null
  cmake --build "$build/e2e-rotation" --target brennoch-launcher >/dev/null
  stack_publish "$build" "$work/updates" "$work" 1 "$work/old.pem" >/dev/null
  stack_start_nginx "$work" "$work/updates"
  stack_start_game_server
  run_launcher "$build/e2e-rotation/src/app/brennoch-launcher"
  expect_launch
  [ "$(installed_version)" = 1 ] || fail "version 1, signed by the old key, did not install"
  # Every request of the launcher names both keys, in their order, where the guide's format logs it.
  grep -q "GET /Launcher/publication.txt HTTP/1.1\" 200 .* \"GameLauncher/1.2.6\" \"$old_id,$new_id\"\$" \
    "$work/nginx/http.log" || fail "the log does not carry the keys the launcher trusts"
  if grep '"GameLauncher/1.2.6"' "$work/nginx/http.log" | grep -vq "\"$old_id,$new_id\"\$"; then
    fail "a request of the launcher did not name its keys"
  fi
  "$build/tools/brennoch-publish" keys-report "$work/nginx/http.log" --update-dir "$work/updates" \
    >"$work/report.txt" 2>&1 || fail "keys-report failed: $(cat "$work/report.txt")"
  grep -qxF "key $old_id: trusted by 1 of 1 player(s) (100.0 %), signs $work/updates now" "$work/report.txt" &&
    grep -qxF "key $new_id: trusted by 1 of 1 player(s) (100.0 %)" "$work/report.txt" ||
    fail "keys-report did not count the one player and its two keys: $(cat "$work/report.txt")"
  # The one player trusts the new key: signing with it says so, and the launcher takes it.
  cp -a "$work/tree-1" "$work/tree-2"
  stack_make_game_tree "$work/tree-2" 2
  "$build/tools/brennoch-publish" add "$work/updates" "$work/tree-2" --changed-since "$work/tree-1" \
    --sign "$work/new.pem" --new-key >"$work/add.txt" 2>&1 || fail "version 2 was not published: $(cat "$work/add.txt")"
  grep -qF "every one of its 1 player(s) trusts the new key $new_id" "$work/add.txt" ||
    fail "signing with the new key did not say what the report found: $(cat "$work/add.txt")"
  rm -f "$work/install/launch_record.txt"
  run_launcher "$build/e2e-rotation/src/app/brennoch-launcher"
  expect_launch
  [ "$(installed_version)" = 2 ] || fail "the publication signed by the new key did not install"
  ;;
window_close_ends_with_zero_and_a_second_copy_is_refused)
  export DISPLAY=:88 QT_QPA_PLATFORM=xcb
  # -noreset: once its last client is gone Xvfb resets, and refuses the copy that connects
  # meanwhile (the one started right after the first ended).
  Xvfb "$DISPLAY" -screen 0 844x516x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null; cleanup' EXIT
  wait_for 10 test -e /tmp/.X11-unix/X88 || fail "Xvfb did not start"
  windows() { xdotool search --onlyvisible --name '^Brennoch Launcher$' 2>/dev/null || true; }
  window_count() { windows | wc -l; }
  one_window() { [ "$(window_count)" -eq 1 ]; }
  two_windows() { [ "$(window_count)" -eq 2 ]; }
  mkdir -p "$work/install/.launcher_logs/old/deeper"
  echo log >"$work/install/.launcher_logs/old/deeper/a.log"
  export LAUNCHER_PREVIEW=1
  start_copy() { stack_run_launcher "$work" "$work/launcher.log"; }
  stack_install_launcher "$build/src/app/brennoch-launcher" "$work/install"
  start_copy
  first=$STACK_LAUNCHER_PID
  launcher_pid=$first
  wait_for 20 one_window || fail "the launcher window did not appear"
  [ ! -e "$work/install/.launcher_logs" ] || fail "the legacy log folder is still there"
  main_window=$(windows)
  start_copy
  second=$STACK_LAUNCHER_PID
  wait_for 20 two_windows || fail "the second copy showed no notice"
  notice=$(windows | grep -vx "$main_window")
  sleep 0.5
  kill -0 "$second" 2>/dev/null || fail "the second copy ended before its notice was closed"
  eval "$(xdotool getwindowgeometry --shell "$notice")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) key Return
  code=0
  wait "$second" || code=$?
  [ "$code" -eq 0 ] || fail "the refused copy ended with code $code"
  kill -0 "$first" 2>/dev/null || fail "the first copy was disturbed"
  xdotool mousemove --window "$main_window" 822 15 click 1
  code=0
  wait "$first" || code=$?
  launcher_pid=""
  [ "$code" -eq 0 ] || fail "closing the window ended the launcher with code $code"
  # The guard was released: a new copy runs normally.
  start_copy
  launcher_pid=$STACK_LAUNCHER_PID
  wait_for 20 one_window || fail "a copy started after the first ended was refused"
  xdotool mousemove --window "$(windows)" 822 15 click 1
  code=0
  wait "$launcher_pid" || code=$?
  launcher_pid=""
  [ "$code" -eq 0 ] || fail "the third copy ended with code $code"
  ;;
*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS ($case_name)"
