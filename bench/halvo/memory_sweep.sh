#!/usr/bin/env bash
# Every job type under memory limits, with the OpenCL CPU runtime visible:
#   bench/halvo/memory_sweep.sh [build dir] [kinds] [limits in MB] [parallel runs]
# Defaults: kinds "as data" (prlimit --as, --data), limits 300 to 3500 MB in
# 200 MB steps, 4 runs at once. One line per run: job, kind, limit, exit
# status, the program's own ERROR lines, files left beside the output that
# are not the job's result (none expected), and the first ERROR. A run passes
# when it ends 0, or with one out-of-memory ERROR, and leaves nothing stray.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
kinds="${2:-as data}"
limits="${3:-$(seq -s ' ' 300 200 3500)}"
parallel="${4:-4}"
out="$build/memory-sweep"
rm -rf "$out"
mkdir -p "$out/jobs" "$out/runs"
export OPENCV_OPENCL_DEVICE=:CPU: OPENCV_OPENCL_CACHE_DIR="$build/ocl-cache" POCL_CACHE_DIR="$build/pocl-cache"

# Inputs: the sample rig as photos (640 x 640) and clips (256 x 256, 30
# frames), a brighter copy of the photos for the brackets, the raw fixture.
"$root/scripts/sample-job.sh" "$build/bin" "$out/still" 640 1024 >/dev/null
"$root/scripts/sample-video-job.sh" "$build/bin" "$out/video" 256 30 512 >/dev/null
offset="$(sed -n 's|.*<pano>\(.*\)</pano>.*|\1|p' "$out/still/job.xml")"
for i in 0 1 2 3 4 5; do
  ffmpeg -nostdin -v error -y -i "$out/still/lens_$i.jpg" -vf eq=brightness=0.15 "$out/still/bright_$i.jpg"
done
raw="$build/test-fixtures/raw"
[ -f "$raw/offset.txt" ] || { echo "no raw fixture in $raw: build and run the rawstill suite once" >&2; exit 1; }

group() {  # group <stem>
  echo "<imageGroup>"
  for i in 0 1 2 3 4 5; do echo "<file src=\"$1_$i.$2\"/>"; done
  echo "</imageGroup>"
}
# job <type> <mode> <groups xml> <offset> <width> <height> <dst> [calibrate]
job() {
  echo "<?xml version=\"1.0\" encoding=\"utf-8\"?><stitchParam><input type=\"$1\">$3</input>"
  echo '<preference><blender type="auto"/></preference>'
  echo "<blend mode=\"$2\" samplingLevel=\"fast\" useOpticalFlow=\"true\">"
  if [ "${8:-}" = calibrate ]; then
    echo '<calibration lensVersion="7" lensType="12"/>'
  else
    echo "<offset><pano>$4</pano>"
    [ "$2" = pano ] || echo "<stereoLeft>$4</stereoLeft><stereoRight>$4</stereoRight>"
    echo "</offset>"
  fi
  echo "</blend><output width=\"$5\" height=\"$6\" dst=\"$7\"/></stitchParam>"
}
plain="$(group "$out/still/lens" jpg)"
bright="$(group "$out/still/bright" jpg)"
video="$(sed -n '/<videoGroup>/,/<\/videoGroup>/p' "$out/video/video-job.xml")"

# name | extension of dst (empty: dst is a folder) | parameter file
make_jobs() {
  job image pano "$plain" "$offset" 1024 512 "$1/pano.jpg" > "$out/jobs/image.xml"
  job image stereo_top_left "$plain" "$offset" 1024 1024 "$1/pano.jpg" > "$out/jobs/stereo.xml"
  job raw pano "$(group "$raw/lens" dng)" "$(cat "$raw/offset.txt")" 1024 512 "$1/pano.dng" > "$out/jobs/raw.xml"
  job hdr pano "$plain$bright" "$offset" 1024 512 "$1/pano.jpg" > "$out/jobs/hdr.xml"
  job timelapse pano "$plain$bright$plain" "$offset" 1024 512 "$1" > "$out/jobs/timelapse.xml"
  job burst pano "$plain$bright$plain" "$offset" 1024 512 "$1" > "$out/jobs/burst.xml"
  job video pano "$video" "$offset" 512 256 "$1/pano.mp4" > "$out/jobs/video.xml"
  job image pano "$plain" "" 1024 512 "$1/pano.jpg" calibrate > "$out/jobs/calibration.xml"
}
make_jobs DST
jobs="${JOBS:-image stereo raw hdr timelapse burst video calibration}"

run() {  # run <job> <kind> <mb>
  local name="$1-$2-$3" dir="$out/runs/$1-$2-$3"
  mkdir -p "$dir/dst"
  sed "s|DST|$dir/dst|g" "$out/jobs/$1.xml" > "$dir/job.xml"
  timeout -s KILL 600 prlimit "--$2=$(($3 << 20))" -- "$build/bin/HalvoStitcher" -w stitch -x "$dir/job.xml" \
    -l "$dir/job.log" > "$dir/out.txt" 2>&1
  local status=$?
  # The program's own ERRORs: not the host's fixed lines, nor FFmpeg's; and
  # the plain line of a program whose libraries cannot start.
  local errors
  errors="$( (grep -F '[ERROR' "$dir/out.txt" |
    grep -vE '\](bsf_init ret:|FFmpeg Log:|Failed creating the context|send_packet:|1280$)'
    grep -E '^ERROR ' "$dir/out.txt") )"
  local count=0
  [ -n "$errors" ] && count="$(printf '%s\n' "$errors" | wc -l)"
  local stray
  stray="$(ls -A "$dir/dst" | grep -vE '^(pano\.(jpg|dng|mp4)|output_[0-9]+\.jpg)$' | tr '\n' ' ')"
  local verdict=ok
  if [ "$status" -ne 0 ]; then
    if [ "$status" -gt 128 ] && [ "$status" -ne 254 ] && [ "$status" -ne 255 ]; then verdict=SIGNAL
    elif [ "$count" -ne 1 ] || ! printf '%s' "$errors" | grep -q 'out of memory'; then verdict=ERRORS
    fi
  fi
  [ -n "$stray" ] && verdict="$verdict+STRAY"
  printf '%s %s %s %s %s [%s] %s\n' "$1" "$2" "$3" "$status" "$count" "$stray" \
    "$(printf '%s' "$errors" | head -1 | sed 's/.*\]//' | cut -c1-90) $verdict"
}
export -f run
export out build

for j in $jobs; do for k in $kinds; do for mb in $limits; do echo "$j $k $mb"; done; done; done |
  xargs -P "$parallel" -n 3 bash -c 'run "$@"' _ | sort -k1,1 -k2,2 -k3,3n | tee "$out/table.txt"
echo "runs: $(wc -l < "$out/table.txt"), not passing: $(grep -cvE ' ok$' "$out/table.txt")"
