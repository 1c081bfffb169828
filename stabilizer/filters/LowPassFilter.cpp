/*
 * Smooths vectors by moving the output towards each sample by a fraction that grows with the
 * elapsed time.
 */
#include "filters/LowPassFilter.h"

namespace vlq {
namespace Stabilizer {

namespace {
constexpr double kTwoPi = 6.283185307179586;
}

LowPassFilter::LowPassFilter(double cutoffHz) : timeConstant(1.0 / (kTwoPi * cutoffHz)) {}

void LowPassFilter::addWeightedSample(const Vector3d& v, double t, double weight) {
  if (numSamples < kMaxSamples) {
    ++numSamples;
    if (numSamples == 1) {
      filtered = v;
      lastTimestamp = t;
      return;
    }
  }
  // The weight shortens the elapsed time. At 1 Hz (time constant 0.159 s), 0.01 s at full weight
  // gives alpha 0.059; weight 0 leaves the output unchanged.
  double alpha = (t - lastTimestamp) * weight;
  alpha = alpha / (timeConstant + alpha);
  filtered.scale(1.0 - alpha);
  Vector3d part = v;
  part.scale(alpha);
  Vector3d::add(&filtered, &part, &filtered);
  lastTimestamp = t;
}

}  // namespace Stabilizer
}  // namespace vlq
