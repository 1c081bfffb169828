#!/usr/bin/env bash
# Installs the dependencies, builds, and stitches the built-in sample: six
# fisheye photos rendered from a generated outdoor scene into one
# equirectangular JPEG panorama.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"

out="$root/build/demo"
rm -rf "$out"
"$root/scripts/sample-job.sh" "$root/build/bin" "$out"
"$root/build/bin/HalvoStitcher" -w stitch -x "$out/job.xml" -l "$out/job.log"
echo
echo "demo: six fisheye photos: $out/lens_0.jpg ... $out/lens_5.jpg"
echo "demo: stitched panorama:  $out/panorama.jpg (2048 x 1024, equirectangular, GPano metadata)"
echo "demo: source scene:       $out/scene.png"
