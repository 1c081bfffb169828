#pragma once

#include "math/Vector3d.h"

namespace vlq {
namespace Stabilizer {

// First-order low-pass of 3-vectors over irregular time steps.
class LowPassFilter {
 public:
  explicit LowPassFilter(double cutoffHz);

  void addSample(const Vector3d& v, double t) { addWeightedSample(v, t, 1.0); }
  // The first sample becomes the output as it is, whatever its weight.
  void addWeightedSample(const Vector3d& v, double t, double weight);

  const Vector3d& getFilteredData() const { return filtered; }
  // Saturates at kMaxSamples.
  int getNumSamples() const { return numSamples; }

  static constexpr int kMaxSamples = 130;

 private:
  double timeConstant;
  Vector3d filtered;
  double lastTimestamp = 0.0;
  int numSamples = 0;
};

}  // namespace Stabilizer
}  // namespace vlq
