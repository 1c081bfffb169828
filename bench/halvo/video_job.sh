#!/usr/bin/env bash
# Whole-process figures of a video job beside FFmpeg's own fisheye remap:
#   bench/halvo/video_job.sh [build dir] [fisheye size] [frames] [pano width]
# Defaults: six 1440x1440 clips of 150 frames (5 s at 30 fps) into 3840x1920
# at "fast". Prints frames per second and peak memory of
#   - our job (decode, sync, convert, blend, convert back, encode),
#   - FFmpeg's v360: each lens remapped into its own 60-degree sector of the
#     panorama, the six sectors stacked, encoded with the same libx264 settings,
#   - decoding the six clips alone (the floor both share).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
size="${2:-1440}" frames="${3:-150}" width="${4:-3840}"
height=$((width / 2))
out="$build/bench-video-$size-$frames-$width"
mkdir -p "$out"

radius=$((size * 31 / 64))
offset="6_"
for i in 0 1 2 3 4 5; do
  offset+="$(printf '%.3f_%.3f_%.3f_%.3f_0.000_0.000_%d_%d_12_' \
    "$radius" "$((size / 2))" "$((size / 2))" "$((60 * i))" "$size" "$size")"
done
offset+="1"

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

# Frames per second from the wall time /usr/bin/time reports.
report() {
  local name="$1" file="$2"
  local wall rss
  wall="$(grep 'Elapsed (wall clock)' "$file" | awk '{print $NF}' | awk -F: '{ if (NF == 3) print $1*3600+$2*60+$3; else print $1*60+$2 }')"
  rss="$(grep 'Maximum resident set size' "$file" | awk '{print $NF}')"
  awk -v n="$name" -v w="$wall" -v f="$frames" -v r="$rss" \
    'BEGIN { printf "%-28s %7.2f s  %6.2f frames/s  peak %6.0f MB\n", n, w, f / w, r / 1024 }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$out/pano.mp4"
/usr/bin/time -v "$build/bin/HalvoStitcher" -w stitch -x "$out/job.xml" -l "$out/job.log" \
  >"$out/stdout.txt" 2>"$out/time-ours.txt" </dev/null
report "ours (whole job)" "$out/time-ours.txt"

inputs=()
graph=""
stack=""
for i in 0 1 2 3 4 5; do
  yaw=$((60 * i)); [ "$yaw" -gt 180 ] && yaw=$((yaw - 360))
  inputs+=(-i "$out/clips/lens_$i.mp4")
  graph+="[$i:v]v360=input=fisheye:output=e:ih_fov=200:iv_fov=200:h_fov=60:v_fov=180:yaw=$yaw:w=$((width / 6)):h=$height:interp=linear[s$i];"
  stack+="[s$i]"
done
graph+="${stack}hstack=inputs=6[pano]"
/usr/bin/time -v ffmpeg -nostdin -v error -y "${inputs[@]}" -filter_complex "$graph" -map "[pano]" \
  -c:v libx264 -b:v 30M -g 60 -x264-params force-cfr=1 "$out/v360.mp4" 2>"$out/time-v360.txt"
report "ffmpeg v360 per sector" "$out/time-v360.txt"

/usr/bin/time -v ffmpeg -nostdin -v error "${inputs[@]}" \
  -map 0:v -map 1:v -map 2:v -map 3:v -map 4:v -map 5:v -f null - 2>"$out/time-decode.txt"
report "decode only (six clips)" "$out/time-decode.txt"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
