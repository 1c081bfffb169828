#!/usr/bin/env bash
# The calibration step on six rendered fisheyes, beside the still job given
# the true offset: wall time and peak memory of both processes, and the
# calibration's phases (circle search, feature matching, bundle adjustment)
# read from the log.
#   bench/halvo/calibration_job.sh [build dir] [fisheye size] [pano width]
# Defaults: 4000x3000 fisheyes, a 4096-wide panorama.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
size="${2:-4000x3000}" width="${3:-4096}"
out="$build/bench-calibration-$size-$width"
rm -rf "$out"
mkdir -p "$out"
"$build/bin/render_rig" 31 "$size" "$out/rig"

job() {  # job <name> <blend content>
  {
    echo '<?xml version="1.0" encoding="utf-8"?>'
    echo '<stitchParam><input type="image"><imageGroup>'
    for i in 0 1 2 3 4 5; do echo "<file src=\"$out/rig/lens_$i.jpg\"/>"; done
    echo '</imageGroup></input><preference><blender type="cpu"/></preference>'
    echo "<blend mode=\"pano\" samplingLevel=\"medium\" useOpticalFlow=\"true\">$2</blend>"
    echo "<output width=\"$width\" height=\"$((width / 2))\" dst=\"$out/$1.jpg\"/></stitchParam>"
  } >"$out/$1.xml"
  /usr/bin/time -v "$build/bin/HalvoStitcher" -w stitch -x "$out/$1.xml" -l "$out/$1.log" \
    >"$out/$1.out" 2>"$out/$1.err"
}

job calibrated '<calibration lensVersion="7" lensType="12"/>'
job offset "<offset><pano>$(cat "$out/rig/truth.txt")</pano></offset>"

# Milliseconds of a log line's time stamp ("MM-DD HH:MM:SS.m"; the log does not
# pad the milliseconds).
stamp() { grep -m1 "$1" "$out/calibrated.out" | sed -E 's/.* ([0-9]{2}):([0-9]{2}):([0-9]{2}).([0-9]{1,3}) .*/\1 \2 \3 \4/' |
  awk '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }'; }
echo "calibrated job:"
echo "  circle search: $(( $(stamp 'start to get offset') - $(stamp 'start to find circle') )) ms"
grep -o "detect and match time: .*" "$out/calibrated.err" | sed 's/^/  /'
grep -o "runBundleAdjustment: .*" "$out/calibrated.err" | sed 's/^/  /'
grep -E "Elapsed \(wall clock\)|Maximum resident set size" "$out/calibrated.err" | sed 's/^\s*/  /'
echo "still job with the true offset:"
grep -E "Elapsed \(wall clock\)|Maximum resident set size" "$out/offset.err" | sed 's/^\s*/  /'
