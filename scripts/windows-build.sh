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

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DLAUNCHER_WINDOWS_SDK="$sdk" \
  -DBUILD_TESTING=OFF "$@"
cmake --build "$build" --target brennoch-launcher brennoch-publish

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
pack() {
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
pack brennoch-launcher-windows "$build/brennoch-launcher.exe" platforms/qwindows.dll
pack brennoch-publish-windows "$build/brennoch-publish.exe"
