#pragma once

#include <memory>

#include "StabilizerTypes.h"
#include "math/Matrix3x3d.h"

namespace vlq {
namespace Stabilizer {

class GyroStabilizerImpl;

// Runs one orientation filter: fed samples in time order, asked for the
// current orientation. One thread at a time per instance; separate instances
// share no state.
class GyroStabilizer {
 public:
  GyroStabilizer(GYROTYPE gyroType, FILTERTYPE filterType);
  ~GyroStabilizer();
  GyroStabilizer(const GyroStabilizer&) = delete;
  GyroStabilizer& operator=(const GyroStabilizer&) = delete;

  // Returns 0.
  int inputGyroData(const GyroData& data);
  // Writes the orientation into out, turned by -30 degrees of yaw on the
  // right for GYROTYPE_3 whatever the filter; for FILTER_NONE out is left as
  // passed. Returns 0.
  int getPredictedMatrix(Matrix3x3d* out, double dt);

 private:
  std::unique_ptr<GyroStabilizerImpl> impl;
};

}  // namespace Stabilizer
}  // namespace vlq
