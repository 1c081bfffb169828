#!/usr/bin/env bash
# Whole-process figures of a time-lapse job beside the same groups stitched as
# separate image jobs one after the other: wall time and peak memory.
#   bench/halvo/sequence_job.sh [build dir] [groups] [fisheye size] [pano width]
# Defaults: 20 groups of six 1440 x 1440 photos into 3840 x 1920 at "fast".
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
groups="${2:-20}" size="${3:-1440}" width="${4:-3840}"
height=$((width / 2))
out="$build/bench-sequence-$groups-$size-$width"
rm -rf "$out"
"$root/scripts/sample-job.sh" "$build/bin" "$out" "$size" "$width" >/dev/null
offset="$(sed -n 's|.*<pano>\(.*\)</pano>.*|\1|p' "$out/job.xml")"

# Every group its own copies of the photos, as a camera would record them.
for g in $(seq 0 $((groups - 1))); do
  mkdir -p "$out/group_$g"
  for i in 0 1 2 3 4 5; do cp "$out/lens_$i.jpg" "$out/group_$g/lens_$i.jpg"; done
done

# job <type> <dst> <first group> <last group>
job() {
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo "<stitchParam><input type=\"$1\">"
  for g in $(seq "$3" "$4"); do
    echo '<imageGroup>'
    for i in 0 1 2 3 4 5; do echo "<file src=\"$out/group_$g/lens_$i.jpg\"/>"; done
    echo '</imageGroup>'
  done
  echo '</input><preference><blender type="cpu"/></preference>'
  echo "<blend mode=\"pano\" samplingLevel=\"fast\" useOpticalFlow=\"true\"><offset><pano>$offset</pano></offset></blend>"
  echo "<output width=\"$width\" height=\"$height\" dst=\"$2\"/></stitchParam>"
}

mkdir -p "$out/sequence" "$out/images"
job timelapse "$out/sequence" 0 $((groups - 1)) > "$out/sequence.xml"
for g in $(seq 0 $((groups - 1))); do
  job image "$out/images/output_$g.jpg" "$g" "$g" > "$out/image_$g.xml"
done

figures() {
  grep -E "Elapsed \(wall clock\)|Maximum resident set size|User time" "$1"
}

/usr/bin/time -v "$build/bin/HalvoStitcher" -w stitch -x "$out/sequence.xml" -l "$out/sequence.log" \
  >"$out/sequence.stdout" 2>"$out/sequence.time"
echo "time-lapse, one process, $groups panoramas:"
figures "$out/sequence.time"
echo "written: $(ls "$out/sequence" | grep -c '^output_.*\.jpg$')"

# Peak memory of a loop is that of its largest job.
/usr/bin/time -v bash -c '
  for g in $(seq 0 $(($1 - 1))); do
    "$2/bin/HalvoStitcher" -w stitch -x "$3/image_$g.xml" -l "$3/image_$g.log" >"$3/image_$g.stdout" || exit 1
  done' _ "$groups" "$build" "$out" 2>"$out/images.time"
echo "$groups image jobs one after the other:"
figures "$out/images.time"
echo "written: $(ls "$out/images" | grep -c '^output_.*\.jpg$')"
