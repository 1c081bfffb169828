#pragma once

#include <memory>

#include <opencv2/core.hpp>

#include "GyroStabilizer.h"
#include "StabilizerTypes.h"
#include "math/Matrix3x3d.h"
#include "model/GyroManager.h"

// Turns the gyro files of a video into one rotation per output frame: load the
// files into `gyroManager`, set `baseTime` and `seek` at the first frame, then
// per frame `feedToTimestamp` and read the filter's orientation through
// `predictedMatrx2RotationMat`. Times are seconds on the gyro files' clock.
class HalvoStabilizer {
 public:
  HalvoStabilizer(vlq::Stabilizer::GYROTYPE gyroType, vlq::Stabilizer::FILTERTYPE filterType);

  // Moves the read position to the last sample at or before t and restarts
  // the filter with a fresh one. `baseTime` is left alone.
  void seek(double t);
  // Feeds every sample from the read position on whose timestamp is at most t.
  void feedToTimestamp(double t);

  // The panorama rotation for a filter orientation: the fixed turn of Euler
  // angles (0, -pi/6, 0) times m, as a 3x3 CV_32F matrix.
  static cv::Mat predictedMatrx2RotationMat(vlq::Matrix3x3d m);

  double baseTime = 0.0;  // gyro-clock time of the first frame, written by the caller
  vlq::Stabilizer::GYROTYPE gyroType;
  vlq::Stabilizer::FILTERTYPE filterType;
  std::shared_ptr<vlq::Stabilizer::GyroStabilizer> gyroStabilizer;
  std::shared_ptr<GyroManager> gyroManager;
};
