# Authenticode signing for the Windows build, sourced by scripts/windows-build.sh and its test.
# The operator's code-signing certificate comes through the environment:
#   LAUNCHER_SIGN_PKCS12         the certificate with its private key and chain, a PKCS#12 file
#   LAUNCHER_SIGN_PASSWORD       its password (handed to osslsigncode on its standard input,
#                                never on a command line, where every user could read it)
#   LAUNCHER_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp server, so signatures stay
#                                valid after the certificate expires

# Whether a certificate is given; a named file that is missing is an error, not "unsigned".
authenticode_enabled() {
  [ -n "${LAUNCHER_SIGN_PKCS12:-}" ] || return 1
  if [ ! -r "$LAUNCHER_SIGN_PKCS12" ]; then
    echo "windows-build: LAUNCHER_SIGN_PKCS12 names no readable file: $LAUNCHER_SIGN_PKCS12" >&2
    exit 1
  fi
}

# authenticode_sign FILE DESCRIPTION: signs FILE in place (SHA-256).
authenticode_sign() {
  local file=$1 description=$2
  local timestamp=()
  [ -n "${LAUNCHER_SIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$LAUNCHER_SIGN_TIMESTAMP_URL")
  rm -f "$file.signed"
  if ! printf '%s' "${LAUNCHER_SIGN_PASSWORD:-}" |
    osslsigncode sign -pkcs12 "$LAUNCHER_SIGN_PKCS12" -readpass - -h sha256 -n "$description" \
      "${timestamp[@]}" -in "$file" -out "$file.signed" >/dev/null; then
    rm -f "$file.signed"
    echo "windows-build: cannot sign $file" >&2
    exit 1
  fi
  mv "$file.signed" "$file"
}

# Run as a command, "authenticode.sh sign DESCRIPTION FILE": for makensis, which signs the
# uninstaller it writes into the installer and names the file last.
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = sign ]; then
  set -euo pipefail
  authenticode_enabled
  authenticode_sign "$3" "$2"
fi
