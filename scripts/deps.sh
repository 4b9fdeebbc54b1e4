#!/usr/bin/env bash
# Installs the Debian packages that building, testing, benchmarking and the nested
# compositor need. Does nothing when they are all present already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libwayland-dev libwayland-bin wayland-protocols
  libgtest-dev libgmock-dev libbenchmark-dev libpixman-1-dev
  weston xvfb xauth xfonts-base xdotool x11-apps imagemagick
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q "${missing[@]}"
