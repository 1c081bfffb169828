#pragma once
// Gyro data a job would rely on, checked before any work: with gyro use on,
// data that cannot level or stabilise the result fails the job rather than
// giving an unlevelled or unstabilised result that looks like a success.

#include <string>

#include "model/GyroData.h"

class StitchParam;

namespace gyro_check {

// Beyond what any camera's gyroscope (rad/s) or accelerometer reads: such
// values come from data that is not a gyro reading.
constexpr double kMaxRate = 100.0;
constexpr double kMaxAcceleration = 1000.0;

// Why six gyro values cannot be used ("" when they can): one is not a finite
// number or is beyond any sensor.
std::string valuesProblem(const double rates[3], const double accelerations[3]);

// The same for a still reading, which also needs a direction of gravity.
std::string readingProblem(const vlq::halvo::GyroData& reading);

// With gyro use on: the time offset, the parameter file's reading, the
// photos' Exif readings (first photo of the first group; of every group for
// time-lapse and burst) or, for video, every gyro file and whether its time
// span meets the video's. False after one ERROR naming the file and the
// problem. A photo without a reading only gets a WARNING: levelling is
// skipped for it, as it always was.
bool usable(const StitchParam& param, const std::string& paramFile);

}  // namespace gyro_check
