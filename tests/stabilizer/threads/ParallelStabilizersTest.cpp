#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "GyroStabilizer.h"

using vlq::Matrix3x3d;
using vlq::Vector3d;
using namespace vlq::Stabilizer;

namespace {

// Runs one stabiliser over a wobbling synthetic recording; the phase makes
// the two threads' inputs differ.
Matrix3x3d run(FILTERTYPE filter, double phase) {
  GyroStabilizer s(GYROTYPE_3, filter);
  for (int i = 0; i < 2000; ++i) {
    const double t = 10.0 + i * 0.005;
    GyroData d;
    d.acc.set(0.2 * std::sin(t + phase), 0.1 * std::cos(2 * t), 1.0);
    d.gyro.set(0.3 * std::cos(t + phase), -0.2, 0.1 * std::sin(3 * t));
    d.timestamp = t;
    s.inputGyroData(d);
  }
  Matrix3x3d m;
  s.getPredictedMatrix(&m, 0.0);
  return m;
}

}  // namespace

// Two stabilisers of the same kind on two threads at once give what each
// gives alone, for every filter kind.
TEST(ParallelStabilizersTest, TwoThreadsGiveTheSingleThreadResults) {
  for (FILTERTYPE f : {FILTER_MAHONY, FILTER_COMPLEMENTARY, FILTER_MADGWICK, FILTER_EKF}) {
    SCOPED_TRACE(f);
    const Matrix3x3d expected[2] = {run(f, 0.0), run(f, 1.0)};
    Matrix3x3d actual[2];
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
      threads.emplace_back([&actual, f, k] { actual[k] = run(f, k); });
    }
    for (std::thread& th : threads) {
      th.join();
    }
    for (int k = 0; k < 2; ++k) {
      for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(actual[k].m[i], expected[k].m[i]) << "thread " << k << " entry " << i;
      }
    }
  }
}
