#pragma once

#include <memory>

#include <opencv2/core.hpp>

#include "StabilizerTypes.h"
#include "model/GyroData.h"

// Turns one still reading into the rotation that levels the panorama. Only the
// accelerometer matters: one sample at time 0 initialises the filter from
// gravity. The reading must be present; the caller keeps it alive.
class HalvoGyroLeveling {
 public:
  HalvoGyroLeveling(std::shared_ptr<vlq::halvo::GyroData> reading,
                    vlq::Stabilizer::FILTERTYPE filterType)
      : reading(std::move(reading)), filterType(filterType) {}

  // A 3x3 CV_32F rotation for the blender.
  cv::Mat getLevelingMatrix() const;

 private:
  std::shared_ptr<vlq::halvo::GyroData> reading;
  vlq::Stabilizer::FILTERTYPE filterType;
};
