#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test suite, then the suites
# marked for AddressSanitizer and ThreadSanitizer in builds of their own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs="$(nproc)"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

for sanitizer in address thread; do
  dir="$root/build-$sanitizer"
  "$root/scripts/build.sh" "$dir" -DHALVO_SANITIZE=$sanitizer -DHALVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L "$sanitizer" --no-tests=ignore
done
