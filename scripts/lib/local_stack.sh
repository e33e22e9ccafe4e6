# Shared by the demo and the tests: a sample game, its update directory, nginx on
# loopback and a stand-in game server. Meant to run inside a private network namespace
# (`unshare --user --map-root-user --net`), where 80, 443 and the game port are free and
# belong to nobody else, so a launcher built for 127.0.0.1 reaches them as it would in production.

# stack_wait_for SECONDS COMMAND...: polls until the command succeeds; fails after SECONDS.
stack_wait_for() {
  local seconds=$1
  shift
  local i
  for i in $(seq 1 $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# stack_port_open PORT [ADDRESS]: whether something accepts connections on ADDRESS:PORT
# (127.0.0.1 unless given).
stack_port_open() { (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null; }

# stack_make_authority DIR NAME: a self-signed test certificate authority, DIR/NAME.pem and .key.
stack_make_authority() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$1/$2.key" -out "$1/$2.pem" >/dev/null 2>&1
}

# stack_make_server_certificate DIR AUTHORITY NAME SUBJECT_ALT_NAME: a server certificate
# DIR/NAME.pem (key DIR/NAME.key) that DIR/AUTHORITY signed, such as for IP:127.0.0.1.
stack_make_server_certificate() {
  local dir=$1 authority=$2 name=$3
  openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout "$dir/$name.key" \
    -out "$dir/$name.csr" >/dev/null 2>&1
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$4" >"$dir/$name.ext"
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$authority.pem" -CAkey "$dir/$authority.key" \
    -CAcreateserial -days 2 -extfile "$dir/$name.ext" -out "$dir/$name.pem" >/dev/null 2>&1
}

# stack_make_game_tree DIR VERSION: a small game whose files change from version to version.
stack_make_game_tree() {
  local dir=$1 version=$2
  mkdir -p "$dir/game/data" "$dir/game/maps"
  printf 'Brennoch client, build %s\n' "$version" >"$dir/game/version_note.txt"
  head -c $((200000 * version)) /dev/urandom >"$dir/game/data/assets_$version.pak"
  printf 'map for version %s\n' "$version" >"$dir/game/maps/world.map"
}

# stack_publish BUILD UPDATE_DIR WORK VERSIONS [KEY_FILE]: publishes versions 1..VERSIONS, each
# as the files that changed since the one before.
stack_publish() {
  local build=$1 update_dir=$2 work=$3 versions=$4 key=${5:-}
  local sign=()
  [ -n "$key" ] && sign=(--sign "$key")
  local v previous=""
  for v in $(seq 1 "$versions"); do
    rm -rf "$work/tree-$v"
    if [ -n "$previous" ]; then cp -a "$previous" "$work/tree-$v"; fi
    stack_make_game_tree "$work/tree-$v" "$v"
    if [ -n "$previous" ]; then
      "$build/tools/brennoch-publish" add "$update_dir" "$work/tree-$v" --changed-since "$previous" "${sign[@]}"
    else
      "$build/tools/brennoch-publish" add "$update_dir" "$work/tree-$v" "${sign[@]}"
    fi
    previous=$work/tree-$v
  done
}

# stack_write_nginx_conf DIR: DIR/nginx.conf for an nginx run from DIR in the foreground as
# root, its log, pid and temporary files in DIR; what its http block holds comes on standard input.
stack_write_nginx_conf() {
  local dir=$1
  mkdir -p "$dir/tmp"
  {
    cat <<HEAD
user root root;
master_process off;
daemon off;
error_log $dir/error.log;
pid $dir/nginx.pid;
events {}
http {
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
HEAD
    cat
    echo "}"
  } >"$dir/nginx.conf"
}

# stack_start_nginx WORK UPDATE_DIR [RATE [ADDRESS]]: http on ADDRESS:80 (127.0.0.1 unless
# given) and https on :443 with a self-signed certificate that the launcher refuses, so the
# player sees the fallback to http work (or with WORK/nginx/cert.pem and key.pem when present).
# Both log in the format the operator's guide gives, WORK/nginx/http.log and https.log.
# RATE (such as 400k, 0 for none) slows every response down to a pace a person can watch.
stack_start_nginx() {
  local work=$1 update_dir=$2 rate=${3:-0} address=${4:-127.0.0.1}
  mkdir -p "$work/nginx/root"
  ln -sfn "$update_dir" "$work/nginx/root/Launcher"
  # A certificate put there beforehand (one a test authority signed) is kept.
  [ -e "$work/nginx/cert.pem" ] ||
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
      -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" >/dev/null 2>&1
  # The operator's guide's log format: nginx's combined one and the keys a launcher trusts.
  stack_write_nginx_conf "$work/nginx" <<CONF
  types { application/zip zip; text/xml xml; text/plain txt sig; }
  limit_rate $rate;
  log_format launcher '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status '
                      '\$body_bytes_sent "\$http_referer" "\$http_user_agent" "\$http_x_launcher_keys"';
  server {
    listen $address:80;
    access_log $work/nginx/http.log launcher;
    root $work/nginx/root;
  }
  server {
    listen $address:443 ssl;
    ssl_certificate $work/nginx/cert.pem;
    ssl_certificate_key $work/nginx/key.pem;
    access_log $work/nginx/https.log launcher;
    root $work/nginx/root;
  }
CONF
  : >"$work/nginx/http.log"
  : >"$work/nginx/https.log"
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  STACK_NGINX_PID=$!
  stack_wait_for 10 stack_port_open 80 "$address" && return 0
  echo "nginx did not start:" >&2
  cat "$work/nginx/error.log" >&2
  return 1
}

# stack_start_game_server: accepts and closes connections on the game port.
stack_start_game_server() {
  python3 -c '
import socket
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 56410))
server.listen(16)
while True:
    connection, _ = server.accept()
    connection.close()
' &
  STACK_GAME_SERVER_PID=$!
  stack_wait_for 10 stack_port_open 56410
}

# stack_install_launcher BUILD_BINARY INSTALL_DIR: the launcher as a player has it, in its folder
# beside the game's executable (which the game's installer put there; packages carry no
# permission bits), with its own profile and temporary folder.
stack_install_launcher() {
  local binary=$1 install=$2
  mkdir -p "$install" "$install/../profile"
  mkdir -p -m 700 "$install/../tmp"
  cp "$binary" "$install/brennoch-launcher"
  local dir=$install
  cat >"$dir/game.exe" <<'GAME'
#!/bin/sh
# Stands in for the game: shows how the launcher started it.
printf 'arguments: %s\ncwd: %s\n' "$*" "$(pwd)" >"launch_record.txt"
echo "The game was started with the argument '$*' in $(pwd)"
GAME
  chmod 755 "$dir/game.exe"
}

# stack_run_launcher WORK [LOG]: starts WORK/install/brennoch-launcher in the background as a
# player would, from another folder, with its own profile and temporary folder; its output goes
# to LOG when given. Sets STACK_LAUNCHER_PID.
stack_run_launcher() {
  local work=$1 log=${2:-/dev/stdout}
  (cd / && exec env -u USERPROFILE -u LOCALAPPDATA HOME="$work/profile" TMPDIR="$work/tmp" \
     XDG_RUNTIME_DIR="$work/tmp" "$work/install/brennoch-launcher" >>"$log" 2>&1) &
  STACK_LAUNCHER_PID=$!
}

stack_stop_all() {
  local pid
  for pid in ${STACK_NGINX_PID:-} ${STACK_GAME_SERVER_PID:-}; do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 1 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  STACK_NGINX_PID=""
  STACK_GAME_SERVER_PID=""
  return 0
}
