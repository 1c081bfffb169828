#!/usr/bin/env bash
# Photos as other writers make them, through the check before work and the
# stitch: the sample rig's six photos re-encoded by FFmpeg (JPEG 4:2:0 and
# 4:4:4, PNG), OpenCV's own, and each with Exif added by exiv2 (several tags,
# orientation 1). Prints, per writer, the exit status of an image job and of a
# time-lapse job, its WARNINGs and ERRORs, and the time-lapse's wall time.
#   bench/halvo/photo_writers.sh [build dir] [fisheye size] [groups]
# With a second build dir in OLD= the same jobs run with that program too.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
size="${2:-1440}" groups="${3:-10}"
out="$build/bench-photo-writers-$size"
rm -rf "$out"
"$root/scripts/sample-job.sh" "$build/bin" "$out/sample" "$size" 2048 >/dev/null
offset="$(sed -n 's|.*<pano>\(.*\)</pano>.*|\1|p' "$out/sample/job.xml")"

write() {  # write <writer> <lens> <file>
  local in="$out/sample/lens_$2.jpg"
  case "$1" in
    opencv) cp "$in" "$3" ;;
    ffmpeg420) ffmpeg -v error -y -i "$in" -q:v 2 -pix_fmt yuvj420p "$3" ;;
    ffmpeg444) ffmpeg -v error -y -i "$in" -q:v 3 -pix_fmt yuvj444p "$3" ;;
    ffmpegpng) ffmpeg -v error -y -i "$in" "$3" ;;
  esac
}

job() {  # job <type> <dst> <ending> <writer folder> <groups>
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo "<stitchParam><input type=\"$1\">"
  for g in $(seq 0 $(($5 - 1))); do
    echo '<imageGroup>'
    for i in 0 1 2 3 4 5; do echo "<file src=\"$4/g${g}_lens_$i.$3\"/>"; done
    echo '</imageGroup>'
  done
  echo '</input><preference><blender type="cpu"/></preference>'
  echo "<blend mode=\"pano\" samplingLevel=\"fast\" useOpticalFlow=\"true\"><offset><pano>$offset</pano></offset></blend>"
  echo "<output width=\"1024\" height=\"512\" dst=\"$2\"/></stitchParam>"
}

run() {  # run <program> <label> <xml> <log>
  local start end status=0
  start=$(date +%s.%N)
  "$1" -w stitch -x "$3" -l "$4" >"$4.out" 2>&1 || status=$?
  end=$(date +%s.%N)
  printf '  %-9s exit %3d  %5.2f s  warnings %d  errors %d\n' "$2" "$status" "$(echo "$end - $start" | bc)" \
    "$(grep -c ' WARNING\|\[WARNING' "$4.out" || true)" "$(grep -c '\[ERROR' "$4.out" || true)"
  grep -h '\[ERROR\|\[WARNING' "$4.out" | sed 's/^\[[^]]*\]/    /' | cut -c1-220 | sort | uniq -c | head -4
}

for writer in opencv ffmpeg420 ffmpeg444 ffmpegpng; do
  for exif in none exiv2; do
    ending=jpg
    [ "$writer" = ffmpegpng ] && ending=png
    folder="$out/$writer-$exif"
    mkdir -p "$folder/pano" "$folder/sequence"
    for i in 0 1 2 3 4 5; do
      write "$writer" "$i" "$folder/g0_lens_$i.$ending"
      if [ "$exif" = exiv2 ]; then
        exiv2 -M"set Exif.Image.Make HalvoTest" -M"set Exif.Image.Model Rig6" \
          -M"set Exif.Image.DateTime 2026:12:18 08:00:00" -M"set Exif.Image.XResolution 72/1" \
          -M"set Exif.Image.Orientation 1" -M"set Exif.Photo.UserComment charset=Ascii lens $i" \
          "$folder/g0_lens_$i.$ending"
      fi
      for g in $(seq 1 $((groups - 1))); do cp "$folder/g0_lens_$i.$ending" "$folder/g${g}_lens_$i.$ending"; done
    done
    job image "$folder/pano/pano.jpg" "$ending" "$folder" 1 >"$folder/image.xml"
    job timelapse "$folder/sequence" "$ending" "$folder" "$groups" >"$folder/sequence.xml"
    echo "$writer, Exif: $exif"
    run "$build/bin/HalvoStitcher" image "$folder/image.xml" "$folder/image.log"
    run "$build/bin/HalvoStitcher" timelapse "$folder/sequence.xml" "$folder/sequence.log"
    if [ -n "${OLD:-}" ]; then
      rm -rf "$folder/pano"/* "$folder/sequence"/*
      run "$OLD/bin/HalvoStitcher" "old image" "$folder/image.xml" "$folder/image-old.log"
      run "$OLD/bin/HalvoStitcher" "old t-lapse" "$folder/sequence.xml" "$folder/sequence-old.log"
    fi
  done
done
