#pragma once
// The clips of a video job measured against each other and against the
// parameter file before any work: what cannot be stitched as asked fails the
// job at once with an ERROR naming the lens, group or value, instead of a
// failure late in the work or a shorter video reported as a success.

class StitchParam;

namespace video_groups {

// Frame rates closer than this (relative) count as one: 29.97 and 30 fps
// clips are synchronised by their timestamps.
constexpr double kRateTolerance = 0.01;

// The values the parameter file gives in seconds of the clips, read before
// the probe clamps them into the clips: every group's `trim` (a number, not
// negative, an end after its start, a start before the end of the group's
// shortest clip) and, when calibrating, `captureTime` (a number, not negative,
// within the first group's shortest clip). False after one ERROR per bad value.
bool valuesUsable(const StitchParam& param);

// Every group's clips are of one size and nominal frame rate, and of the first
// group's frame rate (a group of another size is scaled to the offset's size
// like any); false after an ERROR naming the lens or group. A lens that ends
// before the others gives one WARNING naming it, its length and where the
// group's video ends; a lens that holds fewer frames than its length at its
// nominal rate (a camera that dropped frames) gives one WARNING naming it and
// how many it lacks.
bool clipsMatch(const StitchParam& param);

// Every group's trim start is at or before the last picture of each of its
// clips (counted from the clip's first shown picture): a start between the
// last picture and the clip's end would stitch nothing. False after one ERROR
// per group, naming the lens, its clip and the times.
bool trimStartsReachPictures(const StitchParam& param);

}  // namespace video_groups
