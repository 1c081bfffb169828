#include <gtest/gtest.h>

#include <cmath>

#include "filters/OrientationEKF.h"
#include "utils/RotationUtils.h"

using vlq::Matrix3x3d;
using vlq::Vector3d;
using vlq::Stabilizer::OrientationEKF;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kRadToDeg = 180.0 / kPi;

double yawDegrees(const Matrix3x3d& m) { return std::atan2(m.get(1, 0), m.get(0, 0)) * kRadToDeg; }

// Angle between the orientation's prediction of gravity and the measured one.
double tiltErrorDegrees(const OrientationEKF& ekf, Vector3d measured) {
  Vector3d predicted;
  const Vector3d down(0, 0, -9.81);
  Matrix3x3d::mult(&ekf.getOrientation(), &down, &predicted);
  // atan2 of sine and cosine: acos of a dot product near 1 cannot resolve
  // angles below about 1e-6 degrees.
  Vector3d across;
  Vector3d::cross(&predicted, &measured, &across);
  return std::atan2(across.length(), Vector3d::dot(&predicted, &measured)) * kRadToDeg;
}

}  // namespace

// 0.5 rad/s about z for 2 s at 100 Hz from t = 100 s: one radian of yaw, with
// the world turning the opposite way in the sensor frame.
TEST(OrientationEKFTest, IntegratesAConstantZRotation) {
  OrientationEKF ekf;
  const Vector3d level(0, 0, -9.81);
  for (int i = 0; i <= 200; ++i) {
    const double t = 100.0 + i * 0.01;
    ekf.processGyro(Vector3d(0, 0, 0.5), t);
    ekf.processAcceleration(level, t);
  }
  Matrix3x3d m;
  ekf.getPredictedGLMatrix(0.0, &m);
  EXPECT_NEAR(yawDegrees(m), -57.2958, 0.01);
  EXPECT_NEAR(m.get(2, 2), 1.0, 1e-12);
  // dt = 0 returns the orientation itself.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(m.m[i], ekf.getOrientation().m[i]);
  }
  // A prediction 0.1 s ahead continues the turn at the last rate.
  ekf.getPredictedGLMatrix(0.1, &m);
  EXPECT_NEAR(yawDegrees(m), -(1.05) * kRadToDeg, 1e-6);
}

// A 20 degree accelerometer step after the filter was initialised level. A
// freshly initialised filter (large covariance, high adapted noise) settles
// within 50 samples; after a second of level samples the covariance has
// shrunk and the same step is followed more slowly, still without overshoot.
TEST(OrientationEKFTest, ConvergesMonotonicallyAfterATiltStep) {
  struct Case {
    int levelSamples;
    double boundAfter50;
  };
  const Case cases[] = {{1, 0.5}, {5, 0.5}, {100, 12.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levelSamples);
    OrientationEKF ekf;
    double t = 50.0;
    for (int i = 0; i < c.levelSamples; ++i, t += 0.01) {
      ekf.processGyro(Vector3d(), t);
      ekf.processAcceleration(Vector3d(0, 0, -9.81), t);
    }
    const double tilt = 20.0 / kRadToDeg;
    const Vector3d tilted(0, 9.81 * std::sin(tilt), -9.81 * std::cos(tilt));
    double previous = tiltErrorDegrees(ekf, tilted);
    EXPECT_NEAR(previous, 20.0, 1e-9);
    for (int i = 1; i <= 50; ++i, t += 0.01) {
      ekf.processGyro(Vector3d(), t);
      ekf.processAcceleration(tilted, t);
      const double error = tiltErrorDegrees(ekf, tilted);
      EXPECT_LT(error, previous) << "sample " << i;
      previous = error;
    }
    EXPECT_LT(previous, c.boundAfter50);
  }
}

TEST(OrientationEKFTest, FirstAccelerometerSampleAlignsWithGravity) {
  OrientationEKF ekf;
  const Vector3d tilted(1.0, -2.0, -9.5);
  ekf.processAcceleration(tilted, 0.0);
  EXPECT_NEAR(tiltErrorDegrees(ekf, tilted), 0.0, 1e-6);
}

TEST(OrientationEKFTest, LongGapsIntegrateOverTheUsualInterval) {
  // Before the interval smoothing is valid a long gap counts as 0.01 s.
  OrientationEKF fresh;
  fresh.processGyro(Vector3d(0, 0, 1), 1.0);
  fresh.processGyro(Vector3d(0, 0, 1), 1.5);
  EXPECT_NEAR(yawDegrees(fresh.getOrientation()), -0.01 * kRadToDeg, 1e-9);

  // After more than ten short intervals of 0.02 s it counts as the smoothed 0.02 s.
  OrientationEKF smoothed;
  double t = 1.0;
  for (int i = 0; i <= 12; ++i, t += 0.02) {
    smoothed.processGyro(Vector3d(), t);
  }
  smoothed.processGyro(Vector3d(0, 0, 1), t + 1.0);
  EXPECT_NEAR(yawDegrees(smoothed.getOrientation()), -0.02 * kRadToDeg, 1e-9);
}

TEST(OrientationEKFTest, ASampleStampedZeroIntegratesNothing) {
  OrientationEKF ekf;
  ekf.processGyro(Vector3d(0, 0, 1), 0.0);
  ekf.processGyro(Vector3d(0, 0, 1), 0.01);
  EXPECT_EQ(yawDegrees(ekf.getOrientation()), 0.0);
  ekf.processGyro(Vector3d(0, 0, 1), 0.02);
  EXPECT_NEAR(yawDegrees(ekf.getOrientation()), -0.01 * kRadToDeg, 1e-9);
}

TEST(OrientationEKFTest, ZeroAccelerometerChangesNothingAfterTheFirst) {
  OrientationEKF ekf;
  ekf.processAcceleration(Vector3d(), 0.0);
  Matrix3x3d identity;
  identity.setIdentity();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(ekf.getOrientation().m[i], identity.m[i]);
  }
  ekf.processGyro(Vector3d(0.1, 0.2, 0.3), 1.0);
  ekf.processGyro(Vector3d(0.1, 0.2, 0.3), 1.01);
  const Matrix3x3d before = ekf.getOrientation();
  const Matrix3x3d covarianceBefore = ekf.getStateCovariance();
  ekf.processAcceleration(Vector3d(), 1.01);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(ekf.getOrientation().m[i], before.m[i]);
    EXPECT_EQ(ekf.getStateCovariance().m[i], covarianceBefore.m[i]);
  }
}

TEST(OrientationEKFTest, AMeasurementAlongDownKeepsTheOrientationAndShrinksTheCovariance) {
  OrientationEKF ekf;
  ekf.processAcceleration(Vector3d(0, 0, -9.81), 0.0);
  const double before = ekf.getStateCovariance().get(0, 0);
  ekf.processAcceleration(Vector3d(0, 0, -9.81), 0.01);
  Matrix3x3d identity;
  identity.setIdentity();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(ekf.getOrientation().m[i], identity.m[i]);
  }
  EXPECT_LT(ekf.getStateCovariance().get(0, 0), before);
}
