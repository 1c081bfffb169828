#!/usr/bin/env bash
# Configures and builds the project:
#   scripts/build.sh [build-dir] [target...] [-Dcmake-setting...]
# Without targets everything is built; arguments starting with "-" go to cmake.
set -euo pipefail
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
