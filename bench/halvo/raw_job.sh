#!/usr/bin/env bash
# Whole-process figures of a raw (DNG) still job beside the JPEG job on the
# same photos: wall time and peak memory of both.
#   bench/halvo/raw_job.sh [build dir] [fisheye size] [pano width]
# Defaults: six 3000x3000 photos into a 7680x3840 panorama. The raw photos
# are the JPEGs' 12-bit RGGB mosaics (make_fixture_dng, a test tool).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
size="${2:-3000}" width="${3:-7680}"
out="$build/bench-raw-$size-$width"
rm -rf "$out"
"$root/scripts/sample-job.sh" "$build/bin" "$out" "$size" "$width" >/dev/null
args=()
for i in 0 1 2 3 4 5; do args+=("$out/lens_$i.jpg" "$out/lens_$i.dng" "Halvo Six lens $i"); done
"$build/bin/make_fixture_dng" "${args[@]}"
# The same job with the DNGs in and a DNG out.
sed -e 's/type="image"/type="raw"/' -e 's/lens_\([0-5]\)\.jpg/lens_\1.dng/' \
  -e 's/panorama\.jpg/panorama.dng/' "$out/job.xml" >"$out/raw.xml"

for job in job raw; do
  /usr/bin/time -v "$build/bin/HalvoStitcher" -w stitch -x "$out/$job.xml" -l "$out/$job.log" \
    >"$out/$job.out" 2>"$out/$job.time"
  echo "== $job ($(grep -o 'dst="[^"]*"' "$out/$job.xml"))"
  grep -E "Elapsed \(wall clock\)|Maximum resident set size|User time|System time" "$out/$job.time"
done
