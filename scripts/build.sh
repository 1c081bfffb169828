#!/usr/bin/env bash
# Configures and builds the project:
#   scripts/build.sh [build-dir] [target...] [-Dcmake-setting...]
# Without targets everything is built; arguments starting with "-" go to cmake.
set -euo pipefail
case "${1:-}" in
  -h | --help)
    echo "usage: scripts/build.sh [build-dir] [target...] [-Dcmake-setting...]"
    exit 0
    ;;
  -*)
    echo "usage: scripts/build.sh [build-dir] [target...] [-Dcmake-setting...] (the build folder comes first)" >&2
    exit 2
    ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
cmake_args=()
targets=()
for arg in "$@"; do
  case "$arg" in
    -*) cmake_args+=("$arg") ;;
    *) targets+=(--target "$arg") ;;
  esac
done
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs="$(nproc)"
cmake -S "$root" -B "$build" -G Ninja "${cmake_args[@]}"
cmake --build "$build" -j "$jobs" "${targets[@]}"
