#!/usr/bin/env bash
# Installs the Debian packages needed to build and test the project.
# Idempotent: apt-get update runs once, and only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential clang libclang-rt-14-dev llvm cmake ninja-build ccache lld pkg-config git
  googletest libgtest-dev libgmock-dev
  libboost-dev libboost-regex-dev libboost-filesystem-dev libboost-thread-dev
  libjsoncpp-dev libtinyxml2-dev libpugixml-dev rapidjson-dev
  zlib1g-dev libminizip-dev libdeflate-dev liblzma-dev libssl-dev libcurl4-openssl-dev
  libxml2-dev libcpp-httplib-dev libcrypt-dev uuid-dev libglib2.0-dev
  squid openssl zip python3 iproute2 gdb
  squashfuse squashfs-tools fuse3
  libwebkit2gtk-4.1-dev libjavascriptcoregtk-4.1-dev xvfb xauth imagemagick xdotool
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
