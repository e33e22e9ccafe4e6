#!/usr/bin/env bash
# Installs the Debian packages the launcher needs to build, test and run its demo.
# Works as root and, through sudo, as a normal user. Source it or run it.
set -euo pipefail

LAUNCHER_PACKAGES=(
  g++ cmake ninja-build pkgconf clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libgl-dev
  libcurl4-openssl-dev libzip-dev libzstd-dev liblzma-dev libssl-dev zlib1g-dev
  zip unzip p7zip-full python3 libarchive-tools locales zstd
  nginx-light openssl iproute2 util-linux curl bc strace rsync rclone openssh-server
  xvfb xauth xdotool fonts-dejavu-core fonts-wqy-microhei
  g++-mingw-w64-x86-64 wine64 wine dpkg-dev libbz2-dev make perl osslsigncode nsis
)

missing=()
for package in "${LAUNCHER_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done

if ((${#missing[@]})); then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
