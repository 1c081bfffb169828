/*
 * Feeds made-up accelerometer and gyroscope samples to the stabiliser and compares the orientation
 * matrix it returns with one worked out by hand. A test picks an axis convention and a filter at
 * construction, sends samples through inputGyroData, then reads the result with
 * getPredictedMatrix. Tests that need inner state, such as the attitude quaternion or Mahony's
 * integral terms, drive GyroStabilizerImpl directly. The first sample has no predecessor, so n
 * samples cover n - 1 intervals.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "GyroStabilizer.h"
#include "GyroStabilizerImpl.h"
#include "math/Quaternion.h"

using vlq::Matrix3x3d;
using vlq::Quaternion;
using vlq::Vector3d;
using namespace vlq::Stabilizer;

namespace {

constexpr double kPi = 3.141592653589793;
// With this convention the tests treat an accelerometer reading of (0, 0, -1) as level and expect
// no fixed turn, so the results show the filter alone.
const GYROTYPE kAxesAsRead = static_cast<GYROTYPE>(7);

// A tolerance of 0 demands equal entries, and a NaN fails at whatever tolerance.
void expectMatrixNear(const Matrix3x3d& actual, const Matrix3x3d& expected, double tol) {
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(actual.m[i], expected.m[i], tol) << "entry " << i;
  }
}

// Rotation by a about z, in row order. The predicted matrix turns the world in the sensor frame,
// so a sensor turn of +1 rad is compared with rotZ(-1).
Matrix3x3d rotZ(double a) {
  return Matrix3x3d(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
}

GyroData sample(Vector3d acc, Vector3d gyro, double t) {
  GyroData d;
  d.acc = acc;
  d.gyro = gyro;
  d.timestamp = t;
  return d;
}

// A prediction time of 0 asks for the current orientation, without extrapolation at the last rate.
Matrix3x3d predicted(GyroStabilizer& s) {
  Matrix3x3d m;
  s.getPredictedMatrix(&m, 0.0);
  return m;
}

bool allFinite(const Matrix3x3d& m) {
  for (double v : m.m) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

TEST(GyroStabilizerTest, OrientationBeforeAnySample) {
  // The default convention's turn is -30 degrees about z: rotZ(-pi/6) has cos 30 on the diagonal,
  // +0.5 at (0, 1) and -0.5 at (1, 0).
  const double c30 = std::cos(kPi / 6);
  Matrix3x3d identity;
  identity.setIdentity();
  {
    GyroStabilizer s(GYROTYPE_3, FILTER_EKF);
    expectMatrixNear(predicted(s), Matrix3x3d(c30, 0.5, 0, -0.5, c30, 0, 0, 0, 1), 1e-15);
  }
  // Every filter carries the default convention's turn, so a level start
  // looks the same whichever filter runs.
  for (FILTERTYPE f : {FILTER_MAHONY, FILTER_COMPLEMENTARY, FILTER_MADGWICK}) {
    GyroStabilizer s(GYROTYPE_3, f);
    expectMatrixNear(predicted(s), Matrix3x3d(c30, 0.5, 0, -0.5, c30, 0, 0, 0, 1), 1e-15);
  }
  {
    GyroStabilizer s(GYROTYPE_1, FILTER_EKF);
    expectMatrixNear(predicted(s), identity, 0);
  }
  {
    GyroStabilizer s(kAxesAsRead, FILTER_MAHONY);
    expectMatrixNear(predicted(s), identity, 0);
  }
  {
    // No filter: samples are ignored and the caller's matrix comes back.
    GyroStabilizer s(GYROTYPE_3, FILTER_NONE);
    // The rates are large so that a sample that was used after all would show in the matrix.
    s.inputGyroData(sample(Vector3d(0, 0, 1), Vector3d(1, 2, 3), 1.0));
    Matrix3x3d m;
    s.getPredictedMatrix(&m, 0.0);
    expectMatrixNear(m, Matrix3x3d(), 0);
  }
}

// The same 0.5 rad/s z rotation through the facade: the bias estimator never
// learns from it, so the EKF sees the rate unchanged; the default convention
// adds its fixed turn on the right.
TEST(GyroStabilizerTest, EkfPathTracksAZRotationAndAddsTheDefaultTurn) {
  GyroStabilizer plain(kAxesAsRead, FILTER_EKF);
  GyroStabilizer type3(GYROTYPE_3, FILTER_EKF);
  // 201 samples give 200 intervals of 0.01 s; at 0.5 rad/s that is 1 rad.
  for (int i = 0; i <= 200; ++i) {
    const double t = 100.0 + i * 0.01;
    plain.inputGyroData(sample(Vector3d(0, 0, -1), Vector3d(0, 0, 0.5), t));
    // Convention 3 keeps gyro z and flips accelerometer z.
    type3.inputGyroData(sample(Vector3d(0, 0, 1), Vector3d(0, 0, 0.5), t));
  }
  expectMatrixNear(predicted(plain), rotZ(-1.0), 1e-9);
  Matrix3x3d expected = rotZ(-1.0);
  // Both turns are about z, so the product is a single turn of -(1 + pi/6), about -1.524 rad.
  Matrix3x3d turn = rotZ(-kPi / 6);
  Matrix3x3d::mult(&expected, &turn, &expected);
  expectMatrixNear(predicted(type3), expected, 1e-9);
}

TEST(GyroStabilizerTest, QuaternionFiltersTrackAZRotation) {
  for (FILTERTYPE f : {FILTER_MAHONY, FILTER_MADGWICK}) {
    SCOPED_TRACE(f);
    GyroStabilizer s(kAxesAsRead, f);
    for (int i = 0; i <= 200; ++i) {
      // Gravity lies along the rotation axis and so stays level throughout; the yaw comes from the
      // gyroscope alone. The filters integrate in steps, hence a wider tolerance than for the EKF:
      // an Euler step of 0.005 rad falls about 1e-8 rad short, some 2e-6 over 200 steps.
      s.inputGyroData(sample(Vector3d(0, 0, -9.81), Vector3d(0, 0, 0.5), 100.0 + i * 0.01));
    }
    // The first sample only initialises: 200 intervals of 0.01 s remain.
    expectMatrixNear(predicted(s), rotZ(-1.0), 1e-4);
  }
}

TEST(GyroStabilizerTest, FirstSampleSetsTheAttitudeFromGravityAlone) {
  for (FILTERTYPE f : {FILTER_MAHONY, FILTER_COMPLEMENTARY, FILTER_MADGWICK}) {
    SCOPED_TRACE(f);
    GyroStabilizerImpl impl(kAxesAsRead, f);
    // The rate is far from zero, yet the attitude must come out as exactly the identity: there is
    // no interval to integrate over yet. The timestamp is kept so that the next sample has one.
    impl.inputGyroData(sample(Vector3d(0, 0, -1), Vector3d(5, 6, 7), 3.0));
    EXPECT_EQ(impl.attitude.x, 0.0);
    EXPECT_EQ(impl.attitude.y, 0.0);
    EXPECT_EQ(impl.attitude.z, 0.0);
    EXPECT_EQ(impl.attitude.w, 1.0);
    EXPECT_FALSE(impl.firstSample);
    EXPECT_EQ(impl.lastTimestamp, 3.0);
  }
}

TEST(GyroStabilizerTest, MahonyResetsItsIntegralTermsWhenOneExceedsTheLimit) {
  struct Case {
    Vector3d before;
    bool reset;
  };
  // The comparison is signed. A component of 0.0011 clears all three terms, including a -5 beside
  // it, while -5 or -0.3 without such a component leaves them standing, as does 0.0009.
  const Case cases[] = {
      {Vector3d(0, 0.0011, 0), true},
      {Vector3d(-5, 0.0011, 0), true},
      {Vector3d(-5, 0, 0), false},
      {Vector3d(0.0009, 0, -0.3), false},
  };
  for (const Case& c : cases) {
    GyroStabilizerImpl impl(kAxesAsRead, FILTER_MAHONY);
    // The terms are planted after this sample because it only sets the attitude; the next one is
    // the first to run the Mahony step.
    impl.inputGyroData(sample(Vector3d(0, 0, -1), Vector3d(), 1.0));
    impl.integralError = c.before;
    // A tilted reading gives a non-zero error vector.
    impl.inputGyroData(sample(Vector3d(0.5, 0, -1), Vector3d(), 1.01));
    if (c.reset) {
      EXPECT_EQ(impl.integralError.length(), 0.0);
    } else {
      // Measured (0.5, 0, -1) against predicted (0, 0, -1) gives a cross product along y only, so
      // x and z keep their planted values and y must move.
      EXPECT_NEAR(impl.integralError.x, c.before.x, 1e-4);
      EXPECT_NEAR(impl.integralError.z, c.before.z, 1e-4);
      EXPECT_NE(impl.integralError.y, c.before.y);
    }
  }
}

TEST(GyroStabilizerTest, EqualTimestampsOnlyRenormalise) {
  GyroStabilizerImpl impl(kAxesAsRead, FILTER_MAHONY);
  impl.inputGyroData(sample(Vector3d(0.1, 0.2, -1), Vector3d(), 1.0));
  const Quaternion before = impl.attitude;
  // Tilt and rate both differ from the first sample, but over an interval of 0 neither may change
  // the attitude or add to the integral terms. The small tolerance covers the rounding of the
  // renormalisation.
  impl.inputGyroData(sample(Vector3d(0.5, 0, -1), Vector3d(1, 1, 1), 1.0));
  EXPECT_NEAR(impl.attitude.x, before.x, 1e-15);
  EXPECT_NEAR(impl.attitude.w, before.w, 1e-15);
  EXPECT_EQ(impl.integralError.length(), 0.0);
}

// When the attitude already matches gravity the gradient is zero; the step
// must not divide by its length.
TEST(GyroStabilizerTest, MadgwickStaysFiniteWhenTheAttitudeMatchesGravity) {
  GyroStabilizer s(kAxesAsRead, FILTER_MADGWICK);
  for (int i = 0; i < 10; ++i) {
    s.inputGyroData(sample(Vector3d(0, 0, -9.81), Vector3d(), 1.0 + i * 0.01));
  }
  const Matrix3x3d m = predicted(s);
  ASSERT_TRUE(allFinite(m));
  Matrix3x3d identity;
  identity.setIdentity();
  expectMatrixNear(m, identity, 1e-12);
}

TEST(GyroStabilizerTest, MadgwickWithAZeroAccelerometerIntegratesTheGyroscope) {
  GyroStabilizerImpl impl(kAxesAsRead, FILTER_MADGWICK);
  impl.inputGyroData(sample(Vector3d(0, 0, -1), Vector3d(), 2.0));
  // Without a gravity direction there is no correction, which leaves 1 rad/s over 0.1 s from the
  // gyroscope.
  impl.inputGyroData(sample(Vector3d(), Vector3d(0, 0, 1), 2.1));
  Matrix3x3d m;
  impl.getPredictedMatrix(&m, 0.0);
  // One Euler step of 0.1 rad, renormalised.
  const double angle = std::atan(0.05) * 2;
  // The step adds half of 0.1 to the quaternion's z, giving (0, 0, 0.05, 1). Its half angle is
  // atan(0.05), so the turn is about 0.09992 rad rather than 0.1.
  expectMatrixNear(m, rotZ(-angle), 1e-12);
}

// Each stabiliser carries its own complementary angle: a second one fed the
// same samples gives the same result as the first.
TEST(GyroStabilizerTest, StabilisersShareNoFilterState) {
  for (FILTERTYPE f : {FILTER_MAHONY, FILTER_COMPLEMENTARY, FILTER_MADGWICK, FILTER_EKF}) {
    SCOPED_TRACE(f);
    Matrix3x3d results[2];
    for (Matrix3x3d& result : results) {
      // Built anew in each pass: state kept in a static or global would carry over from the first
      // pass and break the exact comparison below.
      GyroStabilizer s(GYROTYPE_3, f);
      for (int i = 0; i < 300; ++i) {
        const double t = 20.0 + i * 0.005;
        s.inputGyroData(sample(Vector3d(0.1 * std::sin(t), 0.05, 1.0),
                               Vector3d(0.2, -0.1 * std::cos(3 * t), 0.3), t));
      }
      result = predicted(s);
    }
    expectMatrixNear(results[1], results[0], 0);
  }
}

TEST(GyroStabilizerTest, AZeroAccelerometerReachesTheEkfAsZero) {
  GyroStabilizer s(kAxesAsRead, FILTER_EKF);
  // Two samples are needed, since the EKF treats its first accelerometer reading as the initial
  // alignment and later ones as updates. A zero vector has no direction for either, so the
  // orientation must stay exactly the identity.
  s.inputGyroData(sample(Vector3d(), Vector3d(), 1.0));
  s.inputGyroData(sample(Vector3d(), Vector3d(), 1.01));
  const Matrix3x3d m = predicted(s);
  ASSERT_TRUE(allFinite(m));
  Matrix3x3d identity;
  identity.setIdentity();
  expectMatrixNear(m, identity, 0);
}
