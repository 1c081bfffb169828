#pragma once

#include "filters/LowPassFilter.h"
#include "math/Vector3d.h"

namespace vlq {
namespace Stabilizer {

// Estimates the gyroscope's constant offset while the device is still: the
// bias is learnt only after both sensors have been steady for a while, and
// only from slow rates.
class GyroBiasEstimator {
 public:
  GyroBiasEstimator();

  void reset();
  // Call order per sample: processGyroscope, getGyroBias, then
  // processAccelerometer.
  void processGyroscope(const Vector3d& gyro, double t);
  void processAccelerometer(const Vector3d& acc, double t);
  // Zero for the first 30 bias samples, then ramps to the full filter output
  // at 130.
  void getGyroBias(Vector3d* out) const;

 private:
  // Consecutive steady samples.
  struct SteadyCounter {
    int threshold = 10;
    int count = 0;
    void update(bool steady) {
      if (!steady) {
        count = 0;
      } else if (count < threshold) {
        ++count;  // only "reached the threshold" is ever read
      }
    }
    bool isSteady() const { return count >= threshold; }
  };

  LowPassFilter accelLowPass{1.0};
  LowPassFilter gyroLowPass{10.0};
  LowPassFilter biasLowPass{kBiasCutoffHz};
  Vector3d gyroDeviation;
  Vector3d accelDeviation;
  SteadyCounter accelSteady;
  SteadyCounter gyroSteady;

  static constexpr double kBiasCutoffHz = 0.15000000596046448;  // 0.15f
};

}  // namespace Stabilizer
}  // namespace vlq
