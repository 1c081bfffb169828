#!/usr/bin/env bash
# Installs every Debian 12 package the stitcher, its tests and its demo need.
# Idempotent: apt-get update runs only when something is missing.
set -euo pipefail
if [ $# -ne 0 ]; then
  echo "usage: scripts/install-deps.sh (no arguments; needs root or sudo when a package is missing)" >&2
  exit 2
fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libopencv-dev libopencv-contrib-dev
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libevent-dev libceres-dev libeigen3-dev libopengv-dev
  libboost-dev libboost-filesystem-dev libboost-system-dev
  libtinyxml-dev libtclap-dev libexiv2-dev exiv2
  libglfw3-dev libglew-dev libglm-dev libosmesa6-dev libegl-dev libgl-dev
  zlib1g-dev libexpat1-dev libraw-dev libraw-bin libtiff-dev libjpeg-dev libpng-dev
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd clinfo
  xvfb xauth mesa-utils libgl1-mesa-dri
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  time
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
