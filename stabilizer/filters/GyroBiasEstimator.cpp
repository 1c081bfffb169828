/*
 * Learns the gyroscope's offset from samples taken at rest. Each sensor is compared with its own
 * low-pass, and a run of small deviations marks it as steady; while both are steady, the smoothed
 * rate feeds a much slower low-pass whose output is the bias. The two process methods share the
 * steady counters, so both sensors have to be fed for a bias to appear.
 */
#include "filters/GyroBiasEstimator.h"

#include <algorithm>

namespace vlq {
namespace Stabilizer {

namespace {
// Thresholds kept at the single-precision values the estimator was tuned with.
constexpr double kMaxBiasRate = 0.3499999940395355;  // 0.35f rad/s
constexpr double kGyroSteadyDeviation = 0.008;
constexpr double kAccelSteadyDeviation = 0.5;
constexpr int kBiasRampStart = 30;
constexpr double kBiasRampLength = 100.0;
}  // namespace

GyroBiasEstimator::GyroBiasEstimator() { reset(); }

void GyroBiasEstimator::reset() {
  accelLowPass = LowPassFilter(1.0);
  gyroLowPass = LowPassFilter(10.0);
  biasLowPass = LowPassFilter(kBiasCutoffHz);
  gyroDeviation.setZero();
  accelDeviation.setZero();
  accelSteady = SteadyCounter();
  gyroSteady = SteadyCounter();
}

void GyroBiasEstimator::processGyroscope(const Vector3d& gyro, double t) {
  gyroLowPass.addSample(gyro, t);
  Vector3d::sub(&gyro, &gyroLowPass.getFilteredData(), &gyroDeviation);
  gyroSteady.update(gyroDeviation.length() < kGyroSteadyDeviation);

  const double rate = gyro.length();
  // accelSteady still describes the previous sample here, as processAccelerometer runs later in
  // the step.
  if (gyroSteady.isSteady() && accelSteady.isSteady() && rate < kMaxBiasRate) {
    // Slower rates count for more: 0.07 rad/s gives w = 0.8 and a weight of 0.64.
    double w = std::max(0.0, 1.0 - rate / kMaxBiasRate);
    biasLowPass.addWeightedSample(gyroLowPass.getFilteredData(), t, w * w);
  }
}

void GyroBiasEstimator::processAccelerometer(const Vector3d& acc, double t) {
  accelLowPass.addSample(acc, t);
  Vector3d::sub(&acc, &accelLowPass.getFilteredData(), &accelDeviation);
  accelSteady.update(accelDeviation.length() < kAccelSteadyDeviation);
}

void GyroBiasEstimator::getGyroBias(Vector3d* out) const {
  const int n = biasLowPass.getNumSamples();
  if (n < kBiasRampStart) {
    out->setZero();
    return;
  }
  *out = biasLowPass.getFilteredData();
  // Fades the bias in to avoid a jump in the corrected rate: 0 at n = 30, half at 80, full at 130,
  // where the count saturates.
  out->scale(std::min((n - kBiasRampStart) / kBiasRampLength, 1.0));
}

}  // namespace Stabilizer
}  // namespace vlq
