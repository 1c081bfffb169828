#pragma once
// Each video group's `trim` held against its clips before any work: a trim
// that cannot be used fails the job at once with an ERROR naming the group,
// the trim and the clip, instead of a pipe that starts and stitches nothing.

class StitchParam;

namespace trim_check {

// The values as the parameter file gives them, before the probe clamps them
// into the clips: numbers, not negative, an end after its start, a start
// before the end of the group's shortest clip. False after one ERROR per bad
// trim (a value the job cannot use: exit 255).
bool valuesUsable(const StitchParam& param);

// Every group's trim takes at least one picture of each of its clips: a start
// after a clip's last picture, or a window between two pictures, would
// stitch nothing. False after one ERROR per group, naming the lens, its clip
// and the times of its pictures around the trim.
bool holdsPictures(const StitchParam& param);

}  // namespace trim_check
