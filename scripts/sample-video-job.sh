#!/usr/bin/env bash
# Makes a video job from the built-in sample scene:
#   scripts/sample-video-job.sh <bin dir> <out dir> [fisheye size] [frames] [pano width]
# Six fisheye clips (30 fps, the scene turning one degree a frame, a sine on
# lens 0's audio) as a six-lens rig of 200-degree lenses (type 12) at 60-degree
# yaw steps would record them, and <out dir>/video-job.xml that stitches them
# into <out dir>/panorama.mp4.
set -euo pipefail
source "$(dirname "$0")/sample-rig.sh"
usage="scripts/sample-video-job.sh <bin dir> <out dir> [fisheye size] [frames] [pano width]
  e.g. scripts/sample-video-job.sh build/bin build/sample  (after scripts/build.sh build HalvoStitcher make_scene render_fisheye_clips)"
[ $# -ge 2 ] && [ $# -le 5 ] || usage_error "$usage" "scripts/sample-video-job.sh takes 2 to 5 arguments, not $#"
bin="$1" out="$2"
size="${3:-512}" frames="${4:-60}" width="${5:-1024}"
require_counts "$usage" "fisheye size=$size" "frames=$frames" "pano width=$width"
require_tools "$usage" "$bin" make_scene render_fisheye_clips
height=$((width / 2))
mkdir -p "$out"

xout="$(xml_escape "$out")"

offset="$(ring_offset "$size")"

[ -f "$out/scene.png" ] || "$bin/make_scene" "$out/scene.png" "$((2 * size))"
"$bin/render_fisheye_clips" "$out/scene.png" "$offset" "$out/clips" "$frames" 30 1.0 "${size}x${size}"

{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<stitchParam>'
  echo '  <input type="video">'
  echo '    <videoGroup>'
  for i in 0 1 2 3 4 5; do echo "      <file src=\"$xout/clips/lens_$i.mp4\"/>"; done
  echo '    </videoGroup>'
  echo '  </input>'
  echo '  <preference><blender type="cpu"/></preference>'
  echo '  <blend mode="pano" samplingLevel="fast" useOpticalFlow="true">'
  echo "    <offset><pano>$offset</pano></offset>"
  echo '  </blend>'
  echo "  <output width=\"$width\" height=\"$height\" dst=\"$xout/panorama.mp4\">"
  echo '    <video bitrate="4000000" codec="h264"/>'
  echo '  </output>'
  echo '</stitchParam>'
} > "$out/video-job.xml"
