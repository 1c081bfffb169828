#!/usr/bin/env bash
# Makes a still-image job from the built-in sample scene:
#   scripts/sample-job.sh <bin dir> <out dir> [fisheye size] [pano width]
# Six fisheye photos rendered from a generated outdoor scene, as a six-lens rig
# of 200-degree lenses (type 12) at 60-degree yaw steps would record it, and
# <out dir>/job.xml that stitches them into <out dir>/panorama.jpg.
set -euo pipefail
source "$(dirname "$0")/sample-rig.sh"
usage="scripts/sample-job.sh <bin dir> <out dir> [fisheye size] [pano width]
  e.g. scripts/sample-job.sh build/bin build/sample  (after scripts/build.sh build HalvoStitcher make_scene render_fisheye)"
[ $# -ge 2 ] && [ $# -le 4 ] || usage_error "$usage" "scripts/sample-job.sh takes 2 to 4 arguments, not $#"
bin="$1" out="$2"
size="${3:-1280}" width="${4:-2048}"
require_counts "$usage" "fisheye size=$size" "pano width=$width"
require_tools "$usage" "$bin" make_scene render_fisheye
height=$((width / 2))
mkdir -p "$out"

xout="$(xml_escape "$out")"

offset="$(ring_offset "$size")"

"$bin/make_scene" "$out/scene.png" "$width"
"$bin/render_fisheye" "$out/scene.png" "$offset" "$out/lens_%d.jpg"

{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<stitchParam>'
  echo '  <input type="image">'
  echo '    <imageGroup>'
  for i in 0 1 2 3 4 5; do echo "      <file src=\"$xout/lens_$i.jpg\"/>"; done
  echo '    </imageGroup>'
  echo '  </input>'
  echo '  <preference><blender type="cpu"/></preference>'
  echo '  <blend mode="pano" samplingLevel="medium" useOpticalFlow="true">'
  echo "    <offset><pano>$offset</pano></offset>"
  echo '  </blend>'
  echo "  <output width=\"$width\" height=\"$height\" dst=\"$xout/panorama.jpg\"/>"
  echo '</stitchParam>'
} > "$out/job.xml"
