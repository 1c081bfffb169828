#!/usr/bin/env bash
# A whole still job beside FFmpeg's v360 on the same six fisheye photos, run
# in interleaved pairs on a pinned core set:
#   bench/halvo/still_vs_v360.sh [build dir] [fisheye size] [pano width] [pairs] [speed] [cores]
# speed: the job's samplingLevel (fast, medium, slow); cores: a taskset list
# (default 0-3). The reference remaps each lens into its own 60-degree band
# only (output=e, h_fov=60, v_fov=180, width W/6, bilinear) and joins the
# bands with hstack, one JPEG out. PROGRAM=<binary> runs another build of
# the program on the same photos.
# Prints medians of wall seconds, CPU seconds (user + system) and peak
# memory, the median of the pairs' wall-time ratios, and the load average.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
size="${2:-1280}" width="${3:-2048}" runs="${4:-5}" speed="${5:-medium}" cores="${6:-0-3}"
height=$((width / 2))
program="${PROGRAM:-$build/bin/HalvoStitcher}"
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

measure() {  # prints "wall cpu kilobytes"
  /usr/bin/time -f "%e %U %S %M" -o "$out/time.txt" taskset -c "$cores" "$@" >/dev/null 2>&1
  awk '{printf "%.2f %.2f %d\n", $1, $2 + $3, $4}' "$out/time.txt"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "six ${size}x${size} -> ${width}x${height}, $speed, $runs pairs, cores $cores"
echo "load before: $(uptime | sed 's/.*load average: //')"
ours=() theirs=() ratios=()
for ((r = 0; r < runs; r++)); do
  o="$(measure "$program" -w stitch -x "$out/job.xml" -l "$out/job.log")"
  t="$(measure ffmpeg -y -nostdin "${inputs[@]}" -filter_complex "$graph" -frames:v 1 \
    -q:v 2 -update 1 "$out/v360.jpg")"
  ours+=("$o") theirs+=("$t")
  ratios+=("$(awk -v a="${o%% *}" -v b="${t%% *}" 'BEGIN {printf "%.3f", a / b}')")
done
col() { printf '%s\n' "${@:2}" | cut -d' ' -f"$1" | median; }
echo "HalvoStitcher: $(col 1 "${ours[@]}") s, $(col 2 "${ours[@]}") CPU-s, peak $(col 3 "${ours[@]}") KB"
echo "ffmpeg v360:   $(col 1 "${theirs[@]}") s, $(col 2 "${theirs[@]}") CPU-s, peak $(col 3 "${theirs[@]}") KB"
echo "ratio (ours / v360 wall), median of pairs: $(printf '%s\n' "${ratios[@]}" | median)  (pairs: ${ratios[*]})"
echo "load after: $(uptime | sed 's/.*load average: //')"
