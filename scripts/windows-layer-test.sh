#!/usr/bin/env bash
# Cross-compiles the Windows layer with its test program (MinGW-w64) and runs it under Wine.
# Wine's output and exit codes decide; a Wine that cannot start is a failure.
# Usage: scripts/windows-layer-test.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build}/windows
mkdir -p "$out"

x86_64-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -static \
  -I"$top/src/core" "$top/src/core/win/win_platform.cpp" \
  "$top/tests/windows/win_platform_test.cpp" -o "$out/win_platform_test.exe" -lcrypt32

scratch=$(mktemp -d)
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

exe=$(winepath -w "$out/win_platform_test.exe" 2>/dev/null)
run() { wine "$exe" "$@" 2>/dev/null | tr -d '\r'; }

fail() { echo "windows layer: FAIL: $*" >&2; exit 1; }

name='Local\Kestrovar_GameLauncher'
stop="$scratch/stop"
: >"$scratch/first.out"
wine "$exe" hold "$name" "$(winepath -w "$stop")" >"$scratch/first.out" 2>/dev/null &
first=$!
for _ in $(seq 1 600); do
  grep -q . "$scratch/first.out" && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
[ "$(tr -d '\r' <"$scratch/first.out")" = acquired ] || fail "the first process did not acquire the mutex"

second=$(run probe "$name")
[ "$second" = "already exists" ] || fail "the second process saw '$second', not 'already exists'"

touch "$stop"
wait "$first" || fail "the first process did not end cleanly"
third=$(run probe "$name")
[ "$third" = acquired ] || fail "after the first ended, a new process saw '$third'"

checks=$(run checks "$(winepath -w "$scratch")")
[ "$checks" = "checks passed" ] || fail "$checks"

# Server certificates: a test authority, what it signed, and one from a stranger.
certs="$scratch/certs"
mkdir -p "$certs"
authority() { # NAME: a self-signed authority
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$certs/$1.key" -out "$certs/$1.pem" >/dev/null 2>&1
}
server() { # AUTHORITY OUT SUBJECT_ALT_NAME
  openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout "$certs/$2.key" \
    -out "$certs/$2.csr" >/dev/null 2>&1
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$3" >"$certs/$2.ext"
  openssl x509 -req -in "$certs/$2.csr" -CA "$certs/$1.pem" -CAkey "$certs/$1.key" \
    -CAcreateserial -days 2 -extfile "$certs/$2.ext" -out "$certs/$2.pem" >/dev/null 2>&1
}
authority ca
authority stranger_ca
server ca address IP:127.0.0.1
server ca other_address IP:10.0.0.1
server ca name DNS:localhost
server stranger_ca stranger IP:127.0.0.1
trusted=$(run trust "$(winepath -w "$certs")")
[ "$trusted" = trusted ] || fail "$trusted"
certificates=$(run certificates "$(winepath -w "$certs")")
[ "$certificates" = "certificates passed" ] || fail "$certificates"
echo "windows layer: mutex, locale, flushed write, replace and certificate checks behave as on Windows (under $(wine --version))"
