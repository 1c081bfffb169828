#pragma once
// The offset strings a job blends with, before any work: a string with a field
// that is not a number, too few fields or another lens count than the job's
// would otherwise be found only once the blender is made (for video, after
// the pipe has started).

class StitchParam;

namespace offset_check {

// How far a photo may be from the offset's measured size scaled to it, on
// each side: the larger of these. Resizes round each side by at most about
// 1.3 pixels (half size, a fixed width, sides rounded to whole or even
// pixels); a sensor's few extra rows stay within 1 %. Shapes a camera uses
// differ by 6 % (5:4 and 4:3) or more.
constexpr double kShapeSlackPixels = 2.0;
constexpr double kShapeSlackShare = 0.01;

// Whether a photo of width x height is the offset's measured size scaled
// (the blender scales each photo to that size): some scale takes each
// measured side onto the photo's within the slack above.
bool sameShape(int width, int height, int measuredWidth, int measuredHeight);

// A lensCount of at least 1 (the reader takes any number). False after one
// ERROR.
bool lensCountUsable(const StitchParam& param);

// The strings the job's mode blends with: <pano> when given, and in a stereo
// mode both eye strings. Each must pass
// vlq::Offset::problem and describe lensCount lenses. False after one ERROR
// per cause, naming its elements (the same string in several), the lens (and
// its file) and the field.
bool usable(const StitchParam& param);

// After `usable` and the probe: the size the job stitches at (the probe's, as
// shown; every photo and clip of the job is of it) against each lens's
// measured size in every string the job blends with. Another shape would be
// stretched into the panorama. False after one ERROR naming the photo, its
// group and lens, both sizes and the strings.
bool shapesMatch(const StitchParam& param);

}  // namespace offset_check
