#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the client needs.
# Idempotent: when everything is present it asks apt nothing and returns at once.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git
  libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-system-dev
  libboost-date-time-dev libboost-random-dev
  libcurl4-openssl-dev libssl-dev libturbojpeg0-dev libfltk1.3-dev
  libdw-dev libsodium-dev libsqlite3-dev
  libx11-dev libxext-dev libxi-dev libxss-dev libxrandr-dev libxinerama-dev libxtst-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev zlib1g-dev libbrotli-dev
  elfutils xvfb xauth xdotool xterm x11-xserver-utils x11-utils
  xserver-xorg-core xserver-xorg-video-dummy
  dbus dbus-x11 trayer dunst procps
  # network namespaces whose nameserver never answers, for the look-up tests
  iproute2
  # panels that reserve their room on the screen, for the tray menu's placement (xfce4-panel
  # reads its settings through xfconf's daemon)
  tint2 lxpanel xfce4-panel xfconf
  libsystemd-dev libxft-dev fonts-dejavu-core librsvg2-bin
  libpng-dev openbox desktop-file-utils
  # a stalled disk: an ext4 image on a loop device, frozen with fsfreeze
  util-linux mount e2fsprogs
  # scripts/run.sh: pictures of the private desktop (import)
  imagemagick
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
