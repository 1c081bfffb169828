#pragma once

#include <memory>

#include "StabilizerTypes.h"
#include "filters/GyroBiasEstimator.h"
#include "filters/OrientationEKF.h"
#include "math/Matrix3x3d.h"
#include "math/Quaternion.h"
#include "math/Vector3d.h"

namespace vlq {
namespace Stabilizer {

// State of every filter kind and the per-sample dispatch behind
// GyroStabilizer. Fields are open so that the filters' steps can be checked
// from a known state.
class GyroStabilizerImpl {
 public:
  GyroStabilizerImpl(GYROTYPE gyroType, FILTERTYPE filterType);

  void inputGyroData(const GyroData& data);
  void getPredictedMatrix(Matrix3x3d* out, double dt);

  void porcessEKalmanFilter(const GyroData& data);
  void processMahonyFilter(GyroData data);
  void processComplementFilter(GyroData data);
  void processMadgwickFilter(GyroData data);

  std::unique_ptr<OrientationEKF> ekf;
  std::unique_ptr<GyroBiasEstimator> biasEstimator;
  GYROTYPE gyroType;
  Quaternion attitude;
  Vector3d integralError;
  bool firstSample = true;
  double lastTimestamp = 0.0;
  FILTERTYPE filterType;
  double integralGain = 0.0;
  double proportionalGain = 0.0;
  // The complementary filter's blended angle vector, carried between steps.
  Vector3d complementAngle;

 private:
  // Sets attitude from gravity alone (the first sample of a quaternion filter).
  void initAttitude(Vector3d acc, const Vector3d& reference, double t);
};

}  // namespace Stabilizer
}  // namespace vlq
