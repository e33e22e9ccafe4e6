#!/usr/bin/env bash
# Cross-compiles the Windows layer with its test program (MinGW-w64) and runs it under Wine.
# Wine's output and exit codes decide; a Wine that cannot start is a failure.
# Usage: scripts/windows-layer-test.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib/local_stack.sh"
out=${1:-$top/build}/windows
mkdir -p "$out"

x86_64-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -static \
  -I"$top/src/core" "$top/src/core/win/win_platform.cpp" "$top/src/core/win/taskbar_button.cpp" \
  "$top/src/core/win/uninstall_entry.cpp" "$top/tests/windows/win_platform_test.cpp" \
  -o "$out/win_platform_test.exe" -lcrypt32 -lole32 -luuid -lntdll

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

taskbar=$(run taskbar)
[ "$taskbar" = "taskbar passed" ] || fail "$taskbar"

entry=$(run uninstall-entry "$(winepath -w "$scratch")")
[ "$entry" = "uninstall entry passed" ] || fail "$entry"

mkdir -p "$scratch/processes"
processes=$(run processes "$(winepath -w "$scratch/processes")")
[ "$processes" = "processes passed" ] || fail "$processes"

mkdir -p "$scratch/job"
job=$(run job "$(winepath -w "$scratch/job")")
[ "$job" = "job passed" ] || fail "$job"

# Server certificates: a test authority, what it signed, and one from a stranger.
certs="$scratch/certs"
mkdir -p "$certs"
stack_make_authority "$certs" ca
stack_make_authority "$certs" stranger_ca
stack_make_server_certificate "$certs" ca address IP:127.0.0.1
stack_make_server_certificate "$certs" ca other_address IP:10.0.0.1
stack_make_server_certificate "$certs" ca name DNS:localhost
stack_make_server_certificate "$certs" stranger_ca stranger IP:127.0.0.1
trusted=$(run trust "$(winepath -w "$certs")")
[ "$trusted" = trusted ] || fail "$trusted"
certificates=$(run certificates "$(winepath -w "$certs")")
[ "$certificates" = "certificates passed" ] || fail "$certificates"

# Authenticode as scripts/windows-build.sh signs: with a code-signing certificate made here (its
# password through the environment), the signature verifies; a byte changed afterwards breaks it.
. "$top/scripts/lib/authenticode.sh"
openssl req -newkey rsa:2048 -nodes -subj "/CN=Test Operator" -keyout "$certs/signer.key" \
  -out "$certs/signer.csr" >/dev/null 2>&1
printf 'extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n' >"$certs/signer.ext"
openssl x509 -req -in "$certs/signer.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
  -CAcreateserial -days 2 -extfile "$certs/signer.ext" -out "$certs/signer.pem" >/dev/null 2>&1
openssl pkcs12 -export -inkey "$certs/signer.key" -in "$certs/signer.pem" -certfile "$certs/ca.pem" \
  -passout pass:'test pass phrase' -out "$certs/signer.p12"
signed="$scratch/signed.exe"
cp "$out/win_platform_test.exe" "$signed"
LAUNCHER_SIGN_PKCS12="$certs/signer.p12" LAUNCHER_SIGN_PASSWORD='test pass phrase' \
  authenticode_enabled || fail "the certificate is not taken"
(LAUNCHER_SIGN_PKCS12="$certs/signer.p12" LAUNCHER_SIGN_PASSWORD='test pass phrase' \
  authenticode_sign "$signed" "Test Launcher") || fail "signing failed"
osslsigncode verify -CAfile "$certs/ca.pem" -in "$signed" >"$scratch/verify.txt" 2>&1 ||
  fail "the signature does not verify: $(tail -n 5 "$scratch/verify.txt")"
cp "$out/win_platform_test.exe" "$scratch/other.exe"
(LAUNCHER_SIGN_PKCS12="$certs/signer.p12" LAUNCHER_SIGN_PASSWORD='wrong' \
  authenticode_sign "$scratch/other.exe" "Test Launcher") 2>/dev/null && fail "a wrong password signed"
cmp -s "$out/win_platform_test.exe" "$scratch/other.exe" || fail "a failed signing changed the file"
# One byte of the code, well before the signature at the end of the file, turned over.
byte=$(od -An -tu1 -j4096 -N1 "$signed" | tr -d ' ')
printf "\\$(printf '%03o' $((255 - byte)))" | dd of="$signed" bs=1 seek=4096 conv=notrunc status=none
! osslsigncode verify -CAfile "$certs/ca.pem" -in "$signed" >/dev/null 2>&1 ||
  fail "a file changed after signing still verifies"

echo "windows layer: mutex, locale, flushed write, replace, running programs, held files, taskbar button, Installed-apps entry, certificate checks and signing behave as on Windows (under $(wine --version))"
