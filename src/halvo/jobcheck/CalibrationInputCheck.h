#pragma once
// What a calibrating job needs of its first group before any work: the
// calibration fits six lenses from six photos (or clips), and for video takes
// one frame of each clip at the captureTime.

class StitchParam;

namespace calibration_input {

// The lenses the calibration fits.
constexpr int kLensCount = 6;

// lensCount is the first group's file count, six of them. False after one
// ERROR.
bool filesUsable(const StitchParam& param);

// For video, a captureTime that is a number, not negative and within the
// first group's shortest clip (a value the job cannot use). False after one
// ERROR.
bool captureTimeUsable(const StitchParam& param);

}  // namespace calibration_input
