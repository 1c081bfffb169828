#!/usr/bin/env bash
# Installs the dependencies, builds, and stitches the built-in samples: six
# fisheye photos rendered from a generated outdoor scene into one
# equirectangular JPEG panorama, and six 2-second fisheye clips of the same
# scene turning into one 360-degree MP4.
set -euo pipefail
if [ $# -ne 0 ]; then
  echo "usage: bash scripts/demo.sh (no arguments; the results go to build/demo/)" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
# Only the program and the tools that make the samples; the tests and
# benchmarks are left to scripts/test.sh.
"$root/scripts/build.sh" "$root/build" HalvoStitcher make_scene render_fisheye render_fisheye_clips

out="$root/build/demo"
rm -rf "$out"
"$root/scripts/sample-job.sh" "$root/build/bin" "$out"
"$root/build/bin/HalvoStitcher" -w stitch -x "$out/job.xml" -l "$out/job.log"
"$root/scripts/sample-video-job.sh" "$root/build/bin" "$out"
"$root/build/bin/HalvoStitcher" -w stitch -x "$out/video-job.xml" -l "$out/video-job.log" </dev/null
echo
echo "demo: six fisheye photos: $out/lens_0.jpg ... $out/lens_5.jpg"
echo "demo: stitched panorama:  $out/panorama.jpg (2048 x 1024, equirectangular, GPano metadata)"
echo "demo: six fisheye clips:  $out/clips/lens_0.mp4 ... $out/clips/lens_5.mp4"
echo "demo: stitched video:     $out/panorama.mp4 (1024 x 512, 2 s, H.264, spherical-video metadata)"
echo "demo: source scene:       $out/scene.png"
