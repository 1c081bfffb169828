#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the program on a built-in sample.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DHALVO_BUILD_BENCH=OFF
out="$root/build/demo"
mkdir -p "$out"
"$root/build/bin/HalvoStitcher" -w checkinfo -d "$out/systeminfo.xml" -l "$out/demo.log"
echo "demo: system report written to $out/systeminfo.xml"
cat "$out/systeminfo.xml"
