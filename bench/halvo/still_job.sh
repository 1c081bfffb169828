#!/usr/bin/env bash
# Whole-process figures of a still-image job: wall time and peak memory.
#   bench/halvo/still_job.sh [build dir] [fisheye size] [pano width]
# Defaults: the README sample (1280 -> 2048). The large job: 3000 7680.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
size="${2:-1280}" width="${3:-2048}"
out="$build/bench-still-$size-$width"
rm -rf "$out"
"$root/scripts/sample-job.sh" "$build/bin" "$out" "$size" "$width" >/dev/null
/usr/bin/time -v "$build/bin/HalvoStitcher" -w stitch -x "$out/job.xml" -l "$out/job.log" \
  >"$out/stdout.txt" 2>"$out/time.txt"
grep -E "Elapsed \(wall clock\)|Maximum resident set size|User time|System time" "$out/time.txt"
