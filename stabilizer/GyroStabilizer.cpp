/*
 * Forwards each call to GyroStabilizerImpl, which holds the filter state.
 */
#include "GyroStabilizer.h"

#include "GyroStabilizerImpl.h"

namespace vlq {
namespace Stabilizer {

GyroStabilizer::GyroStabilizer(GYROTYPE gyroType, FILTERTYPE filterType)
    : impl(std::make_unique<GyroStabilizerImpl>(gyroType, filterType)) {}

// Defined here because destroying impl needs the complete GyroStabilizerImpl, which the header
// only declares.
GyroStabilizer::~GyroStabilizer() = default;

int GyroStabilizer::inputGyroData(const GyroData& data) {
  impl->inputGyroData(data);
  return 0;
}

int GyroStabilizer::getPredictedMatrix(Matrix3x3d* out, double dt) {
  impl->getPredictedMatrix(out, dt);
  return 0;
}

}  // namespace Stabilizer
}  // namespace vlq
