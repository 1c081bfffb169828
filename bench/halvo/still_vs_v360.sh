#!/usr/bin/env bash
# A whole still job beside FFmpeg's v360 on the same six fisheye photos, runs
# interleaved: wall time and peak memory, medians over the runs.
#   bench/halvo/still_vs_v360.sh [build dir] [fisheye size] [pano width] [runs] [speed]
# speed: the job's samplingLevel (fast, medium, slow). The reference remaps
# each lens into its own 60-degree band only (output=e, h_fov=60, v_fov=180,
# width W/6, bilinear) and joins the bands with hstack, one JPEG out.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
size="${2:-1280}" width="${3:-2048}" runs="${4:-5}" speed="${5:-medium}"
height=$((width / 2))
out="$build/bench-v360-$size-$width"
rm -rf "$out"
"$root/scripts/sample-job.sh" "$build/bin" "$out" "$size" "$width" >/dev/null 2>&1
sed -i "s/samplingLevel=\"[a-z]*\"/samplingLevel=\"$speed\"/" "$out/job.xml"

inputs=() graph=""
for i in 0 1 2 3 4 5; do
  inputs+=(-i "$out/lens_$i.jpg")
  # Lens i looks at longitude 180 - 60 i; its band is column 3 - i of six (mod 6).
  yaw=$((60 * i > 180 ? 60 * i - 360 : 60 * i))  # v360 takes -180..180
  graph+="[$i:v]v360=input=fisheye:output=e:ih_fov=200:iv_fov=200:h_fov=60:v_fov=180"
  graph+=":yaw=$yaw:w=$((width / 6)):h=$height:interp=linear[b$i];"
done
graph+="[b3][b2][b1][b0][b5][b4]hstack=inputs=6"

measure() {  # prints "seconds kilobytes"
  /usr/bin/time -f "%e %M" -o "$out/time.txt" "$@" >/dev/null 2>&1
  cat "$out/time.txt"
}
ours=() theirs=()
for ((r = 0; r < runs; r++)); do
  ours+=("$(measure "$build/bin/HalvoStitcher" -w stitch -x "$out/job.xml" -l "$out/job.log")")
  theirs+=("$(measure ffmpeg -y -nostdin "${inputs[@]}" -filter_complex "$graph" -frames:v 1 \
    -q:v 2 -update 1 "$out/v360.jpg")")
done
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ow=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f1 | median)
om=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f2 | median)
tw=$(printf '%s\n' "${theirs[@]}" | cut -d' ' -f1 | median)
tm=$(printf '%s\n' "${theirs[@]}" | cut -d' ' -f2 | median)
echo "six ${size}x${size} -> ${width}x${height}, $speed, $runs runs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "HalvoStitcher: ${ow} s, peak ${om} KB"
echo "ffmpeg v360:   ${tw} s, peak ${tm} KB"
awk -v a="$ow" -v b="$tw" 'BEGIN {printf "ratio (ours / v360): %.2f\n", a / b}'
