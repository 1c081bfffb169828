#!/usr/bin/env bash
# Installs the dependencies, builds, and stitches the built-in sample: six
# fisheye photos rendered from a generated outdoor scene into one
# equirectangular JPEG panorama.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
# Only the program and the two tools that make the sample; the tests and
# benchmarks are left to scripts/test.sh.
"$root/scripts/build.sh" "$root/build" HalvoStitcher make_scene render_fisheye

out="$root/build/demo"
rm -rf "$out"
"$root/scripts/sample-job.sh" "$root/build/bin" "$out"
"$root/build/bin/HalvoStitcher" -w stitch -x "$out/job.xml" -l "$out/job.log"
echo
echo "demo: six fisheye photos: $out/lens_0.jpg ... $out/lens_5.jpg"
echo "demo: stitched panorama:  $out/panorama.jpg (2048 x 1024, equirectangular, GPano metadata)"
echo "demo: source scene:       $out/scene.png"
