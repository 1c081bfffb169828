#pragma once
// The offset strings a job blends with, before any work: a string with a field
// that is not a number, too few fields or another lens count than the job's
// would otherwise be found only once the blender is made (for video, after
// the pipe has started).

class StitchParam;

namespace offset_check {

// A lensCount of at least 1 (the reader takes any number). False after one
// ERROR.
bool lensCountUsable(const StitchParam& param);

// The strings the job's mode blends with: <pano> when given, and in a stereo
// mode both eye strings. Each must pass
// vlq::Offset::problem and describe lensCount lenses. False after one ERROR
// per unusable string, naming its element, the lens (and its file) and the
// field.
bool usable(const StitchParam& param);

}  // namespace offset_check
