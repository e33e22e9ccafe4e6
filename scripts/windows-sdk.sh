#!/usr/bin/env bash
# Builds, once per machine, everything the Windows launcher links: qtbase (Core, Gui, Widgets,
# Network, Test) and zlib, bzip2, liblzma, libzstd, OpenSSL's libcrypto, libcurl (Schannel) and
# libzip, from Debian's source packages (qtbase of the Qt installed here), cross-compiled with
# MinGW-w64 (POSIX threads). The result is cached outside the source tree under a name made of
# the versions and of this recipe, so a later run on the same machine reuses it; a run cut off
# half-way leaves no SDK that counts as built.
# Prints the SDK's folder as its last line.
# Usage: scripts/windows-sdk.sh    (LAUNCHER_WINDOWS_SDK_CACHE: the cache folder)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${LAUNCHER_WINDOWS_SDK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brennoch-launcher}
jobs=$(nproc)
triplet=x86_64-w64-mingw32

# Debian's source packages. qtbase is the one of the Qt installed here, whose build tools
# (moc, rcc) must be of the same version; the others are the newest the release offers.
sources=(qt6-base zlib bzip2 xz-utils libzstd openssl curl libzip)

log() { echo "windows-sdk: $*" >&2; }

add_source_entries() {
  # A list of its own beside the existing ones: an update run with only this file would drop
  # the binary package lists.
  local list=/etc/apt/sources.list.d/brennoch-deb-src.sources as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  if [ -e /etc/apt/sources.list.d/debian.sources ]; then
    sed -n '/^Types:/s/.*/Types: deb-src/;p' /etc/apt/sources.list.d/debian.sources |
      "${as_root[@]}" tee "$list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      "${as_root[@]}" tee "${list%.sources}.list" >/dev/null
  fi
  "${as_root[@]}" apt-get update
}

# The versions a source package is offered in, newest first. The archive's index may list a
# version whose files its pool no longer holds, so the fetch takes the newest one it can get.
offered_versions() {
  if [ "$1" = qt6-base ]; then
    dpkg-query -W -f='${source:Version}\n' qt6-base-dev
    return
  fi
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -u | sort_versions
}
sort_versions() { # newest first, in Debian's order
  local sorted=() version i
  while read -r version; do
    i=${#sorted[@]}
    sorted+=("$version")
    while ((i > 0)) && dpkg --compare-versions "${sorted[i]}" gt "${sorted[i - 1]}"; do
      version=${sorted[i - 1]} sorted[i - 1]=${sorted[i]} sorted[i]=$version
      ((i--))
    done
  done
  printf '%s\n' "${sorted[@]}"
}

apt-cache showsrc qt6-base 2>/dev/null | grep -q '^Version:' || add_source_entries
offered=""
for source in "${sources[@]}"; do
  versions=$(offered_versions "$source")
  [ -n "$versions" ] || { log "no source package $source"; exit 1; }
  offered+="$source: $(echo $versions)"$'\n'
done
# The SDK is named after what the archive offers and after the recipe: a new version of any
# library, or a changed recipe, builds a new SDK.
key=$( (echo "$offered"; cat "$0" "$top/cmake/mingw-w64.cmake") | sha256sum | cut -c1-16)
sdk="$cache/windows-sdk-$key"
if [ -e "$sdk/.complete" ]; then
  log "reusing $sdk"
  echo "$sdk"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -e "$sdk/.complete" ]; then # another run built it while this one waited
  echo "$sdk"
  exit 0
fi

work="$cache/work-$key"
rm -rf "$sdk" "$work"
mkdir -p "$sdk" "$work"
cd "$work"
built=""
for source in "${sources[@]}"; do
  mkdir "$source"
  for version in $(offered_versions "$source"); do
    if (cd "$source" && apt-get source -qq "$source=$version" >/dev/null 2>&1); then
      built+="$source=$version"$'\n'
      log "fetched $source $version"
      continue 2
    fi
    rm -rf "${source:?}"/*
  done
  log "could not fetch any version of the source package $source"
  exit 1
done
tree() { find "$work/$1" -mindepth 1 -maxdepth 1 -type d | head -n1; }

export CC=$triplet-gcc-posix CXX=$triplet-g++-posix AR=$triplet-ar RANLIB=$triplet-ranlib \
  RC=$triplet-windres WINDRES=$triplet-windres
export PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig" PKG_CONFIG_PATH=""
cmake_lib() {
  local src=$1
  shift
  cmake -S "$src" -B "$src/build-windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DLAUNCHER_WINDOWS_SDK="$sdk" \
    -DCMAKE_INSTALL_PREFIX="$sdk" "$@"
  cmake --build "$src/build-windows" --parallel "$jobs"
  cmake --install "$src/build-windows"
}
configure_lib() {
  ./configure --host=$triplet --prefix="$sdk" --enable-shared --disable-static "$@"
}
# A static library from plain C files: for the sources whose own build cannot cross-compile.
static_lib() {
  local name=$1 objects=() file
  shift
  for file in "$@"; do
    $CC -O2 -c "$file.c" -o "$file.o"
    objects+=("$file.o")
  done
  $AR rcs "lib$name.a" "${objects[@]}"
  install -D -m644 "lib$name.a" "$sdk/lib/lib$name.a"
}

build_zlib() { # static, inside libzip's DLL (the source package drops the Windows resources)
  cd "$(tree zlib)"
  cp zconf.h.in zconf.h
  static_lib z adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
    inflate inftrees trees uncompr zutil
  install -D -m644 -t "$sdk/include" zlib.h zconf.h
}
build_bzip2() { # static, inside libzip's DLL
  cd "$(tree bzip2)"
  static_lib bz2 blocksort huffman crctable randtable compress decompress bzlib
  install -D -m644 -t "$sdk/include" bzlib.h
}
build_liblzma() {
  cd "$(tree xz-utils)"
  configure_lib --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
    --disable-lzma-links --disable-scripts --disable-doc --disable-nls
  make -j"$jobs" -C src/liblzma install
}
build_libzstd() {
  cmake_lib "$(tree libzstd)/build/cmake" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_STATIC=OFF -DZSTD_BUILD_SHARED=ON -DZSTD_MULTITHREAD_SUPPORT=OFF
}
build_libcrypto() { # the DLL alone: OpenSSL's own targets compile every file twice more
  cd "$(tree openssl)"
  ./Configure mingw64 shared no-tests no-engine no-module --prefix="$sdk" --libdir=lib
  make -j"$jobs" build_generated
  make -j"$jobs" libcrypto-3-x64.dll
  install -D -m644 -t "$sdk/include/openssl" include/openssl/*.h
  install -D -m644 -t "$sdk/lib" libcrypto.dll.a
  install -D -m644 -t "$sdk/bin" libcrypto-3-x64.dll
}
build_libcurl() { # Schannel: the system's TLS and its certificate store
  cd "$(tree curl)"
  configure_lib --with-schannel --without-openssl --without-zlib --without-brotli \
    --without-zstd --without-libpsl --without-libidn2 --without-nghttp2 --without-libssh2 \
    --without-librtmp --disable-ldap --disable-ldaps --disable-manual --disable-ftp \
    --disable-file --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 \
    --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb
  make -j"$jobs" -C lib install
  make -C include install
  install -D -m644 libcurl.pc "$sdk/lib/pkgconfig/libcurl.pc"
}
build_libzip() {
  cmake_lib "$(tree libzip)" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=ON -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DZLIB_LIBRARY="$sdk/lib/libz.a" -DZLIB_INCLUDE_DIR="$sdk/include" \
    -DBZIP2_LIBRARY="$sdk/lib/libbz2.a" -DBZIP2_INCLUDE_DIR="$sdk/include"
}
build_qtbase() {
  # tabletevent: the source package drops wintab.h. OpenGL stays at its default: without it the
  # Windows platform plugin of 6.4.2 does not compile. TLS is Schannel, the system's own.
  cmake_lib "$(tree qt6-base)" -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF \
    -DQT_BUILD_TESTS=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_openssl=OFF -DFEATURE_tabletevent=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_zstd=OFF
}

started=$SECONDS
for step in zlib bzip2 liblzma libzstd libcrypto libcurl libzip qtbase; do
  log "$step"
  # In the background and waited for, so that errexit holds inside the step.
  (set -e; "build_$step") >"$work/$step.log" 2>&1 &
  wait $! || {
    tail -n 40 "$work/$step.log" >&2
    log "$step failed; its whole log: $work/$step.log"
    exit 1
  }
done

# Qt's own catalogues and MinGW's runtime, so the SDK alone deploys a launcher.
install -D -m644 -t "$sdk/translations" /usr/share/qt6/translations/qtbase_pt_BR.qm \
  /usr/share/qt6/translations/qtbase_zh_CN.qm
gcc_dir=$(dirname "$($CXX -print-libgcc-file-name)")
install -m644 -t "$sdk/bin" "$gcc_dir/libstdc++-6.dll" "$gcc_dir/libgcc_s_seh-1.dll" \
  "/usr/$triplet/lib/libwinpthread-1.dll"

printf %s "$built" >"$sdk/.complete"
cd "$cache"
rm -rf "$work"
log "built $sdk in $((SECONDS - started)) s of building on $jobs cores"
echo "$sdk"
