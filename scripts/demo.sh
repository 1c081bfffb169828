#!/usr/bin/env bash
# Installs the dependencies, builds, and stitches the built-in sample: six
# fisheye photos rendered from a generated outdoor scene, as a six-lens rig at
# 60-degree steps would record it, into one equirectangular JPEG panorama.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DHALVO_BUILD_BENCH=OFF

bin="$root/build/bin"
out="$root/build/demo"
rm -rf "$out"
mkdir -p "$out"

# The rig: six 200-degree lenses (type 12), 1280 x 1280 photos, circle radius
# 620 px in the middle of each photo, yaw 60 degrees apart.
size=1280 radius=620 lens_type=12
offset="6_"
for i in 0 1 2 3 4 5; do
  offset+="$(printf '%.3f_%.3f_%.3f_%.3f_0.000_0.000_%d_%d_%d_' \
    "$radius" "$((size / 2))" "$((size / 2))" "$((60 * i))" "$size" "$size" "$lens_type")"
done
offset+="1"

"$bin/make_scene" "$out/scene.png" 2048
"$bin/render_fisheye" "$out/scene.png" "$offset" "$out/lens_%d.jpg"

cat > "$out/job.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<stitchParam>
  <input type="image">
    <imageGroup>
$(for i in 0 1 2 3 4 5; do echo "      <file src=\"$out/lens_$i.jpg\"/>"; done)
    </imageGroup>
  </input>
  <preference><blender type="cpu"/></preference>
  <blend mode="pano" samplingLevel="medium" useOpticalFlow="true">
    <offset><pano>$offset</pano></offset>
  </blend>
  <output width="2048" height="1024" dst="$out/panorama.jpg"/>
</stitchParam>
XML

"$bin/HalvoStitcher" -w stitch -x "$out/job.xml" -l "$out/job.log"
echo
echo "demo: six fisheye photos: $out/lens_0.jpg ... lens_5.jpg"
echo "demo: stitched panorama:  $out/panorama.jpg (2048 x 1024, equirectangular, GPano metadata)"
echo "demo: source scene:       $out/scene.png"
