#!/usr/bin/env bash
# Calibration runs on one rendered rig whose photos are black but for an
# upright strip down their middle (the given widths, % of the photo's width),
# or whole ("whole"), each measured against the rig the photos were rendered
# from. One line per run:
#   scene seed turn width status true predicted agreeing seconds why
# status: the program's exit status; true: the worst angle of lenses 1 to 5 to
# the rendered rig, degrees (of the refused string for a run refused after the
# fit, "-" for one refused before it); predicted: the worst "fixed to about" of
# lenses 1 to 5; agreeing: the fewest..most agreeing matches of neighbouring
# lenses; why: what a refusal named (features, agreeing, predicted, ring,
# circle, median).
#   bench/halvo/calibration_bands.sh <build dir> <work folder> <photo> <seed> <turn>
#                                   [WIDTHxHEIGHT] [widths...]
# Defaults: 2000x1500, widths 30 35 40 45 50 whole. The photo is stretched to
# 2:1 as the scene (render_rig's scene=); the strips are cut with ffmpeg. Needs
# HalvoStitcher, render_rig and compare_offsets built.
set -euo pipefail
build="$1" work="$2" photo="$3" seed="$4" turn="$5"
size="${6:-2000x1500}"
shift 5
[ $# -gt 0 ] && shift
widths=("$@")
[ ${#widths[@]} -gt 0 ] || widths=(30 35 40 45 50 whole)
scene="$(basename "${photo%.*}")"
rig="$work/$scene-$seed-$turn-$size"
mkdir -p "$rig"
"$build/bin/render_rig" "$seed" "$size" "$rig/photos" "scene=$photo" "turn=$turn" >/dev/null
truth="$(cat "$rig/photos/truth.txt")"
frame_width="${size%x*}"

for width in "${widths[@]}"; do
  run="$rig/$width"
  mkdir -p "$run"
  for i in 0 1 2 3 4 5; do
    if [ "$width" = whole ]; then
      ln -sf "../photos/lens_$i.jpg" "$run/lens_$i.jpg"
    else
      kept=$((frame_width * width / 100))
      from=$(((frame_width - kept) / 2))
      ffmpeg -nostdin -v error -y -i "$rig/photos/lens_$i.jpg" -vf \
        "format=rgb24,drawbox=x=0:y=0:w=$from:h=ih:color=black:t=fill,drawbox=x=$((from + kept)):y=0:w=iw-$((from + kept)):h=ih:color=black:t=fill,format=yuvj420p" \
        -q:v 2 "$run/lens_$i.jpg"
    fi
  done
  {
    echo '<?xml version="1.0" encoding="utf-8"?>'
    echo '<stitchParam><input type="image"><imageGroup>'
    for i in 0 1 2 3 4 5; do echo "<file src=\"$run/lens_$i.jpg\"/>"; done
    echo '</imageGroup></input><preference><blender type="cpu"/></preference>'
    echo '<blend mode="pano" samplingLevel="fast" useOpticalFlow="true"><calibration lensVersion="7" lensType="12"/></blend>'
    echo "<output width=\"256\" height=\"128\" dst=\"$run/pano.jpg\"/></stitchParam>"
  } >"$run/job.xml"
  start=$(date +%s.%N)
  status=0
  "$build/bin/HalvoStitcher" -w stitch -x "$run/job.xml" -l "$run/job.log" >"$run/out.txt" 2>&1 || status=$?
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  offset="$(sed -n 's/.*\]\(got\|refused\) pano offset //p' "$run/job.log" | head -n 1)"
  true_error=-
  # A run refused before the fit (too few features or agreeing matches) logs
  # its start ring, which says nothing of the calibration.
  if [ -n "$offset" ] && grep -q 'rotation of lens 1: fixed to about' "$run/job.log"; then
    true_error="$("$build/bin/compare_offsets" "$offset" "$truth" | awk '$1 > 0 && $2 > m { m = $2 } END { printf "%.3f", m }')"
  fi
  predicted="$( (grep -o 'rotation of lens [1-5]: fixed to about [0-9.]*' "$run/job.log" || true) |
    awk '$NF > m { m = $NF } END { if (NR) printf "%.3f", m; else printf "-" }')"
  agreeing="$( (grep -o 'lenses [0-5] and [0-5]: [0-9]* matches, [0-9]* agree' "$run/job.log" || true) |
    awk '{ a = $2; b = $4; sub(":", "", b); d = b - a; if (d == 1 || d == 5) { n = $7; if (!c || n < lo) lo = n; if (n > hi) hi = n; c = 1 } }
         END { if (c) printf "%d..%d", lo, hi; else printf "-" }')"
  # A refusal's cause, in one word.
  why="$( (grep -o 'calibration failed for the pano offset: .*' "$run/job.log" || true) | head -n 1 |
    awk '/features in its photo/ { print "features"; next } /apart/ { print "median"; next }
         /fix its rotation/ { print "predicted"; next } /agree/ { print "agreeing"; next }
         /faces|mirrored/ { print "ring"; next } /circle|radius/ { print "circle"; next } { print "other" }')"
  printf '%s %s %s %s %s %s %s %s %.1f %s\n' "$scene" "$seed" "$turn" "$width" "$status" "$true_error" \
    "$predicted" "$agreeing" "$seconds" "${why:--}"
done
