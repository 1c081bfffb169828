#include <gtest/gtest.h>

#include "filters/GyroBiasEstimator.h"
#include "filters/LowPassFilter.h"

using vlq::Vector3d;
using vlq::Stabilizer::GyroBiasEstimator;
using vlq::Stabilizer::LowPassFilter;

TEST(LowPassFilterTest, FirstSampleIsTakenAsItIsAndTheCountSaturates) {
  LowPassFilter f(1.0);
  f.addWeightedSample(Vector3d(1, 2, 3), 5.0, 0.0);
  EXPECT_EQ(f.getFilteredData().x, 1.0);
  EXPECT_EQ(f.getFilteredData().z, 3.0);

  // Same timestamp: alpha is 0, the output stays, the sample still counts.
  f.addSample(Vector3d(100, 100, 100), 5.0);
  EXPECT_EQ(f.getFilteredData().y, 2.0);
  EXPECT_EQ(f.getNumSamples(), 2);

  // One time constant later the step covers alpha = 1/2.
  const double tau = 1.0 / (2 * 3.141592653589793);
  f.addSample(Vector3d(3, 2, 1), 5.0 + tau);
  EXPECT_NEAR(f.getFilteredData().x, 2.0, 1e-12);
  EXPECT_NEAR(f.getFilteredData().z, 2.0, 1e-12);

  for (int i = 0; i < 300; ++i) {
    f.addSample(Vector3d(3, 2, 1), 6.0 + i * 0.01);
  }
  EXPECT_EQ(f.getNumSamples(), 130);
}

namespace {

// Feeds n samples at 100 Hz in the stabiliser's order and returns the bias seen
// after each gyroscope step.
std::vector<Vector3d> feedSteady(GyroBiasEstimator& e, const Vector3d& gyro, int n,
                                 double t0 = 10.0) {
  std::vector<Vector3d> biases;
  const Vector3d acc(0, 0, -9.81);
  for (int i = 0; i < n; ++i) {
    const double t = t0 + i * 0.01;
    e.processGyroscope(gyro, t);
    Vector3d bias;
    e.getGyroBias(&bias);
    biases.push_back(bias);
    e.processAccelerometer(acc, t);
  }
  return biases;
}

}  // namespace

// Both sensors are steady from the first sample on, so the bias filter takes
// its first sample at the eleventh gyroscope step (counts of 10 reached) and
// then one per step. The estimate is 0 up to its 30th sample and reaches the
// full value at its 130th.
TEST(GyroBiasEstimatorTest, EstimateRampsInFromTheThirtiethToTheHundredThirtiethSample) {
  const Vector3d bias(0.01, -0.02, 0.005);
  GyroBiasEstimator e;
  const std::vector<Vector3d> seen = feedSteady(e, bias, 250);

  struct Case {
    int biasSamples;
    double factor;
  };
  const Case cases[] = {{1, 0.0}, {29, 0.0}, {30, 0.0}, {31, 0.01}, {80, 0.5},
                        {129, 0.99}, {130, 1.0}, {200, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.biasSamples);
    const Vector3d& b = seen[9 + c.biasSamples];  // step index 10 is bias sample 1
    EXPECT_NEAR(b.x, bias.x * c.factor, 1e-12);
    EXPECT_NEAR(b.y, bias.y * c.factor, 1e-12);
    EXPECT_NEAR(b.z, bias.z * c.factor, 1e-12);
  }
  EXPECT_EQ(seen[9].length(), 0.0);
}

TEST(GyroBiasEstimatorTest, LearnsNothingFromFastRates) {
  struct Case {
    Vector3d rate;
    bool learns;
  };
  const Case cases[] = {
      {Vector3d(0.35, 0, 0), false},
      {Vector3d(0, 0.3, 0.2), false},  // length 0.36
      {Vector3d(0, 0, -2.0), false},
      {Vector3d(0.34, 0, 0), true},
      {Vector3d(0.1, -0.1, 0.1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate.length());
    GyroBiasEstimator e;
    const std::vector<Vector3d> seen = feedSteady(e, c.rate, 400);
    EXPECT_EQ(seen.back().length() > 0.0, c.learns);
  }
}

TEST(GyroBiasEstimatorTest, AnUnsteadySensorRestartsTheWait) {
  const Vector3d gyro(0.01, 0, 0);
  GyroBiasEstimator e;
  // The accelerometer jumps every fifth sample: it is never steady for ten.
  for (int i = 0; i < 400; ++i) {
    const double t = 1.0 + i * 0.01;
    e.processGyroscope(gyro, t);
    e.processAccelerometer(Vector3d(0, i % 5 == 0 ? 3.0 : 0.0, -9.81), t);
  }
  Vector3d b;
  e.getGyroBias(&b);
  EXPECT_EQ(b.length(), 0.0);

  // Once both are steady the learning starts.
  feedSteady(e, gyro, 200, 10.0);
  e.getGyroBias(&b);
  EXPECT_GT(b.length(), 0.0);
}
