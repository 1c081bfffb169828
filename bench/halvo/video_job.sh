#!/usr/bin/env bash
# A whole video job beside FFmpeg's plain fisheye remap of the same clips,
# run in interleaved pairs on a pinned core set:
#   bench/halvo/video_job.sh [build dir] [fisheye size] [frames] [pano width] [cores] [pairs]
# Defaults: six 1440x1440 clips of 150 frames (5 s at 30 fps) into 3840x1920
# at "fast", 30 Mbit/s, cores 0-3, 3 pairs. The clips are rendered once per
# size and length by the test rig and encoded with Debian's ffmpeg libraries.
#
# The reference remaps each lens with v360 into its own 60-degree band of the
# panorama, joins the six bands with hstack and encodes with the settings our
# job gives libx264 (30 Mbit/s, GOP 60, 4 threads, force-cfr).
#
# Prints per run and as medians: wall seconds, frames per second, CPU seconds
# (user + system) and peak memory; the ratio is the median of the pairs'
# frames-per-second ratios (ours / reference). The load average is printed
# before and after: the machine may be shared.
# PROGRAM=<binary> runs another build of the program on the same clips.
# STAGES=1 adds one more run of ours under `perf record` and prints each
# stage's share per frame: the samples by library (decoding: libavcodec,
# colour conversion both ways: libswscale, encoding: libx264, blending: the
# program and OpenCV), CPU per frame by stage (the pipe's threads carry their
# stage's name: lens-N reads and decodes, to-images, blend, to-frames, encode;
# decoder and encoder threads are told apart by library), and the job log's
# VERBOSE line per stage: wall time working per frame, the CPU of the stage's
# own thread, and how long it waited for input and for room behind it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
size="${2:-1440}" frames="${3:-150}" width="${4:-3840}" cores="${5:-0-3}" pairs="${6:-3}"
height=$((width / 2))
program="${PROGRAM:-$build/bin/HalvoStitcher}"
out="$build/bench-video-$size-$frames-$width"
mkdir -p "$out"

source "$root/scripts/sample-rig.sh"
offset="$(ring_offset "$size")"

if [ ! -f "$out/clips/lens_5.mp4" ]; then
  "$build/bin/make_scene" "$out/scene.png" 2048
  "$build/bin/render_fisheye_clips" "$out/scene.png" "$offset" "$out/clips" "$frames" 30 0.5 "${size}x${size}" >/dev/null
fi

{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<stitchParam><input type="video"><videoGroup>'
  for i in 0 1 2 3 4 5; do echo "<file src=\"$out/clips/lens_$i.mp4\"/>"; done
  echo '</videoGroup></input><preference><blender type="cpu"/></preference>'
  echo "<blend mode=\"pano\" samplingLevel=\"fast\" useOpticalFlow=\"true\"><offset><pano>$offset</pano></offset></blend>"
  echo "<output width=\"$width\" height=\"$height\" dst=\"$out/pano.mp4\"><video bitrate=\"30000000\" codec=\"h264\"/></output>"
  echo '</stitchParam>'
} >"$out/job.xml"

inputs=() graph="" stack=""
for i in 0 1 2 3 4 5; do
  yaw=$((60 * i)); [ "$yaw" -gt 180 ] && yaw=$((yaw - 360))  # v360 takes -180..180
  inputs+=(-i "$out/clips/lens_$i.mp4")
  graph+="[$i:v]v360=input=fisheye:output=e:ih_fov=200:iv_fov=200:h_fov=60:v_fov=180:yaw=$yaw:w=$((width / 6)):h=$height:interp=linear[s$i];"
  stack+="[s$i]"
done
graph+="${stack}hstack=inputs=6[pano]"

ours() {
  rm -f "$out/pano.mp4"
  "$@" "$program" -w stitch -x "$out/job.xml" -l "$out/job.log" >"$out/stdout.txt" </dev/null
}
reference() {
  "$@" ffmpeg -nostdin -v error -y "${inputs[@]}" -filter_complex "$graph" -map "[pano]" \
    -c:v libx264 -b:v 30M -g 60 -threads 4 -x264-params force-cfr=1 "$out/v360.mp4"
}
# Prints "wall user+system peak-KB" of one pinned run.
measure() {
  local what="$1"
  "$what" /usr/bin/time -f "%e %U %S %M" -o "$out/time.txt" taskset -c "$cores" >/dev/null 2>"$out/stderr.txt" ||
    { echo "$what failed:" >&2; cat "$out/stderr.txt" >&2; exit 1; }
  awk '{printf "%.2f %.2f %d\n", $1, $2 + $3, $4}' "$out/time.txt"
}
row() {  # name wall cpu kb
  awk -v n="$1" -v w="$2" -v c="$3" -v k="$4" -v f="$frames" \
    'BEGIN {printf "%-10s %7.2f s  %6.2f frames/s  %7.1f CPU-s (%5.2f per frame)  peak %6.0f MB\n", n, w, f / w, c, c / f, k / 1024}'
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "six ${size}x${size} clips of $frames frames -> ${width}x${height} fast, cores $cores, $pairs pairs"
echo "load before: $(uptime | sed 's/.*load average: //')"
ow=() oc=() ok=() rw=() rc=() rk=() ratios=()
for ((p = 0; p < pairs; p++)); do
  read -r w c k < <(measure ours)
  ow+=("$w") oc+=("$c") ok+=("$k")
  row "ours" "$w" "$c" "$k"
  read -r w2 c2 k2 < <(measure reference)
  rw+=("$w2") rc+=("$c2") rk+=("$k2")
  row "v360" "$w2" "$c2" "$k2"
  ratios+=("$(awk -v a="$w" -v b="$w2" 'BEGIN {printf "%.3f", b / a}')")
done
echo "medians:"
row "ours" "$(printf '%s\n' "${ow[@]}" | median)" "$(printf '%s\n' "${oc[@]}" | median)" "$(printf '%s\n' "${ok[@]}" | median)"
row "v360" "$(printf '%s\n' "${rw[@]}" | median)" "$(printf '%s\n' "${rc[@]}" | median)" "$(printf '%s\n' "${rk[@]}" | median)"
echo "frames/s ratio (ours / v360), median of pairs: $(printf '%s\n' "${ratios[@]}" | median)  (pairs: ${ratios[*]})"
awk -v a="$(printf '%s\n' "${oc[@]}" | median)" -v b="$(printf '%s\n' "${rc[@]}" | median)" \
  'BEGIN {printf "CPU-seconds ratio (ours / v360): %.2f\n", a / b}'
echo "load after: $(uptime | sed 's/.*load average: //')"

if [ "${STAGES:-0}" = 1 ]; then
  rm -f "$out/job.log"
  ours /usr/bin/time -f "%e %U %S" -o "$out/time.txt" taskset -c "$cores" perf record -q -F 199 -o "$out/perf.data" --
  read -r w u s <"$out/time.txt"
  echo "run under perf: $w s wall, $(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}') CPU-s"
  echo "share of samples by library (decode: libavcodec, conversions: libswscale, encode: libx264):"
  perf report -i "$out/perf.data" --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -12
  echo "CPU per frame by stage (share of the samples times the run's CPU-seconds):"
  perf report -i "$out/perf.data" --sort comm,dso --stdio 2>/dev/null | grep -E '^ +[0-9]' |
    awk -v cpu="$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')" -v f="$frames" '
      { share = $1 + 0; comm = $2; dso = $3
        if (dso ~ /libavcodec/ || comm ~ /^lens-/) stage = "decode"
        else if (dso ~ /libx264/ || comm == "encode") stage = "encode"
        else if (comm == "to-images" || comm == "blend" || comm == "to-frames") stage = comm
        else stage = "other"
        pct[stage] += share }
      END { n = split("decode to-images blend to-frames encode other", order, " ")
        for (i = 1; i <= n; ++i)
          printf "  %-10s %5.1f %%  %6.0f CPU-ms per frame\n", order[i], pct[order[i]], pct[order[i]] / 100 * cpu * 1000 / f }'
  echo "stage lines of the job log (wall per frame; decode: time the lens thread spent in the decoder):"
  grep -o 'stage .*' "$out/job.log" | sed 's/^/  /'
fi
