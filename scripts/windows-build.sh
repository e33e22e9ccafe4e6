#!/usr/bin/env bash
# Cross-compiles brennoch-launcher.exe and brennoch-publish.exe for Windows against the SDK of
# scripts/windows-sdk.sh (built first when missing) and packs the folder an operator ships to
# players, BUILD_DIR/brennoch-launcher-windows.zip: the executable and exactly the DLLs and Qt
# plugins it loads. brennoch-publish-windows.zip holds the tool the same way.
# With a code-signing certificate (scripts/lib/authenticode.sh says how to give it) every
# executable and DLL is signed, the installer too; without one they stay unsigned, and it says so.
# Usage: scripts/windows-build.sh [BUILD_DIR] [CMAKE_ARGS...]
#   e.g. scripts/windows-build.sh build-windows -DLAUNCHER_SERVER_ADDRESS=203.0.113.7
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib/authenticode.sh"
signing=false
if authenticode_enabled; then
  signing=true
fi
build=${1:-$top/build-windows}
shift || true
sdk=$(bash "$top/scripts/windows-sdk.sh" | tail -n1)
objdump=x86_64-w64-mingw32-objdump
mkdir -p "$build"
build=$(cd "$build" && pwd)

# The files the launcher's folder ships, one a line, compiled into both executables
# (LAUNCHER_SHIPPED_FILES): no version's list may remove them. The folder is worked out from what
# the executable imports, so it is known only once the executable is built: the first build
# compiles in the list of the last run (empty at first), and when the folder differs from it the
# executables are built again with the new list, which changes no import.
shipped_list=$build/launcher-shipped-files.txt
[ -f "$shipped_list" ] || : >"$shipped_list"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DLAUNCHER_WINDOWS_SDK="$sdk" \
  -DBUILD_TESTING=OFF -DLAUNCHER_SHIPPED_FILES="$shipped_list" "$@"
cmake --build "$build" --target brennoch-launcher brennoch-publish
product="$(sed -n 's/^LAUNCHER_GAME_NAME:STRING=//p' "$build/CMakeCache.txt") Launcher"

# Copies into FOLDER every DLL of the SDK that the given files import, and what those import in
# turn. What the SDK does not hold is Windows' own (kernel32, user32, ...) and stays out.
copy_dependencies() {
  local folder=$1 file name found
  shift
  local pending=("$@")
  while ((${#pending[@]})); do
    file=${pending[0]}
    pending=("${pending[@]:1}")
    for name in $($objdump -p "$file" | sed -n 's/^\s*DLL Name: //p'); do
      [ -e "$folder/$name" ] && continue
      found=$(find "$sdk/bin" -maxdepth 1 -iname "$name" -print -quit)
      [ -n "$found" ] || continue
      cp "$found" "$folder/$name"
      pending+=("$folder/$name")
    done
  done
}

# Qt finds its plugins in these folders beside the executable. The launcher draws itself with
# the Fusion style built into Qt Widgets, its images are PNG (built into Qt Gui) and Qt's
# catalogues are compiled in, so no style, image or translation plugin goes along.
assemble() {
  local name=$1 executable=$2
  shift 2
  local folder="$build/$name"
  rm -rf "$folder" "$build/$name.zip"
  mkdir -p "$folder"
  cp "$executable" "$folder/"
  local plugin
  for plugin in "$@"; do
    mkdir -p "$folder/$(dirname "$plugin")"
    cp "$sdk/plugins/$plugin" "$folder/$plugin"
  done
  copy_dependencies "$folder" "$executable" "${@/#/$sdk/plugins/}"
  # Players download this folder: no debugging symbols in it.
  find "$folder" -iname '*.dll' -o -iname '*.exe' | xargs x86_64-w64-mingw32-strip --strip-unneeded
}

# The files of the folder NAME, relative to it, one a line in byte order.
folder_files() {
  (cd "$build/$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}

# Signs the folder NAME's executables and DLLs when a certificate is given, and zips it.
finish() {
  local name=$1
  local folder="$build/$name"
  if $signing; then
    local file
    while IFS= read -r file; do
      authenticode_sign "$file" "$product"
    done < <(find "$folder" -iname '*.dll' -o -iname '*.exe')
  fi
  (cd "$build" && rm -f "$name.zip" && zip -q -r -X "$name.zip" "$name")
  echo "windows-build: $build/$name.zip" >&2
}

# On Windows qt_standard_project_setup puts every executable at the top of the build tree.
# Only the platform plugin: the update engine's https is curl's own (Schannel) and the server
# probe needs no TLS, so Qt's TLS plugins never load (the Wine suite checks every plugin shipped
# is loaded).
launcher_folder() {
  assemble brennoch-launcher-windows "$build/brennoch-launcher.exe" platforms/qwindows.dll
}
launcher_folder
if ! folder_files brennoch-launcher-windows | cmp -s - "$shipped_list"; then
  folder_files brennoch-launcher-windows >"$shipped_list"
  cmake --build "$build" --target brennoch-launcher brennoch-publish
  launcher_folder
  if ! folder_files brennoch-launcher-windows | cmp -s - "$shipped_list"; then
    echo "windows-build: the launcher's folder changed when its list was compiled in:" >&2
    folder_files brennoch-launcher-windows | diff "$shipped_list" - >&2 || true
    exit 1
  fi
fi
finish brennoch-launcher-windows
assemble brennoch-publish-windows "$build/brennoch-publish.exe"
finish brennoch-publish-windows

# The per-user installer of the launcher's folder, and its uninstaller, which removes exactly the
# files shipped here (and, through the launcher, what its updates put beside them). The installer
# checks the same files for a program that holds them before it replaces them.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
version4=$version
while [ "$(tr -cd . <<<"$version4" | wc -c)" -lt 3 ]; do version4=$version4.0; done
folder=$build/brennoch-launcher-windows
shipped=$build/installer-shipped-files.nsh
{
  (cd "$folder" && find . -type f | sort) | while IFS= read -r file; do
    file=${file#./}
    printf '!insertmacro SHIPPED_FILE "%s"\n' "${file//\//\\}"
  done
  (cd "$folder" && find . -mindepth 1 -type d | sort -r) | while IFS= read -r dir; do
    dir=${dir#./}
    printf '!insertmacro SHIPPED_FOLDER "%s"\n' "${dir//\//\\}"
  done
} >"$shipped"
installer=$build/brennoch-launcher-setup.exe
sign_define=()
$signing && sign_define=("-DSIGN=bash \"$top/scripts/lib/authenticode.sh\" sign \"$product\"")
makensis -V2 -INPUTCHARSET UTF8 -DGAME_NAME="$(cache_value LAUNCHER_GAME_NAME)" \
  -DPUBLISHER="$(cache_value LAUNCHER_PUBLISHER)" -DVERSION="$version" -DVERSION4="$version4" \
  -DSOURCE_DIR="$folder" -DSHIPPED_FILES="$shipped" -DICON="$top/assets/launcher.ico" \
  -DASSETS="$top/assets" -DOUTPUT="$installer" "${sign_define[@]}" "$top/scripts/windows-installer.nsi" >/dev/null
$signing && authenticode_sign "$installer" "$product"
echo "windows-build: $installer" >&2
if $signing; then
  echo "windows-build: signed with $LAUNCHER_SIGN_PKCS12" >&2
else
  echo "windows-build: unsigned (give a code-signing certificate through LAUNCHER_SIGN_PKCS12 and LAUNCHER_SIGN_PASSWORD to sign)" >&2
fi
