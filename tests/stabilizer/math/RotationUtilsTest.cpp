/*
 * Checks the rotation helpers against hand-worked matrices, against properties a rotation must
 * have and against Eigen's angle-axis conversion. The two local expect functions carry most of the
 * matrix checks: one compares entry by entry, the other builds on it to prove that a result is a
 * proper rotation. Vector-to-matrix conversions are also run backwards, so that an error in one
 * direction shows up as a failed round trip. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "StabilizerTypes.h"
#include "math/Matrix3x3d.h"
#include "utils/AlignAxes.h"
#include "utils/RotationUtils.h"

using vlq::Matrix3x3d;
using vlq::Vector3d;
using namespace vlq::utils;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180.0;

// A tolerance of 0 demands equal entries. EXPECT_NEAR does not stop the test, so a wrong matrix
// reports each of its bad entries by index.
void expectMatrixNear(const Matrix3x3d& actual, const Matrix3x3d& expected, double tol) {
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(actual.m[i], expected.m[i], tol) << "entry " << i;
  }
}

// A matrix times its transpose gives the identity for reflections too, so the determinant must
// also be +1 to prove a proper rotation.
void expectRotation(const Matrix3x3d& m, double tol) {
  Matrix3x3d t, product, identity;
  m.transpose(&t);
  Matrix3x3d::mult(&m, &t, &product);
  identity.setIdentity();
  expectMatrixNear(product, identity, tol);
  EXPECT_NEAR(m.determinant(), 1.0, tol);
}

// Copies by row and column rather than by raw memory, so the storage order of Eigen's matrix does
// not matter.
Matrix3x3d fromEigen(const Eigen::Matrix3d& e) {
  Matrix3x3d m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      m.set(r, c, e(r, c));
    }
  }
  return m;
}

}  // namespace

TEST(AlignAxesTest, RemapsEachConvention) {
  // The readings differ on every axis, so the expected vectors pin down both the permutation and
  // the signs. For type 0, acc (1, 2, 3) becomes (-y, -z, -x) = (-2, -3, -1), while gyro (4, 5, 6)
  // becomes (y, z, x) = (5, 6, 4). Types 7 and -1 leave both readings as they are.
  struct Case {
    int type;
    Vector3d acc;
    Vector3d gyro;
  };
  // Sensor reading: acc (1, 2, 3), gyro (4, 5, 6).
  const Case cases[] = {
      {0, Vector3d(-2, -3, -1), Vector3d(5, 6, 4)},
      {14, Vector3d(-2, -3, -1), Vector3d(5, 6, 4)},
      {1, Vector3d(-3, 1, -2), Vector3d(-6, 4, -5)},
      {15, Vector3d(-3, 1, -2), Vector3d(-6, 4, -5)},
      {2, Vector3d(-3, 1, 2), Vector3d(6, -4, -5)},
      {3, Vector3d(1, 2, -3), Vector3d(-4, -5, 6)},
      {7, Vector3d(1, 2, 3), Vector3d(4, 5, 6)},
      {-1, Vector3d(1, 2, 3), Vector3d(4, 5, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Vector3d acc, gyro;
    AlignAxes(Vector3d(1, 2, 3), Vector3d(4, 5, 6), &acc, &gyro,
              static_cast<vlq::Stabilizer::GYROTYPE>(c.type));
    EXPECT_EQ(acc.x, c.acc.x);
    EXPECT_EQ(acc.y, c.acc.y);
    EXPECT_EQ(acc.z, c.acc.z);
    EXPECT_EQ(gyro.x, c.gyro.x);
    EXPECT_EQ(gyro.y, c.gyro.y);
    EXPECT_EQ(gyro.z, c.gyro.z);
  }
}

TEST(So3FromTwoVecNTest, ParallelAndOppositeDirections) {
  Matrix3x3d m, identity;
  identity.setIdentity();
  Vector3d z(0, 0, 1), z5(0, 0, 5), minusZ(0, 0, -1);
  so3FromTwoVecN(&z, &z5, &m);
  expectMatrixNear(m, identity, 0);
  so3FromTwoVecN(&z, &minusZ, &m);
  // For opposite directions the turn axis is not unique. Along z the expected choice is the half
  // turn about x, which flips y and z.
  expectMatrixNear(m, Matrix3x3d(1, 0, 0, 0, -1, 0, 0, 0, -1), 1e-15);

  // Opposite directions of a general vector: a half turn taking a onto b.
  Vector3d a(1, 2, 3), b(-2, -4, -6), turned;
  so3FromTwoVecN(&a, &b, &m);
  expectRotation(m, 1e-14);
  Matrix3x3d::mult(&m, &a, &turned);
  // A rotation keeps length, so the result is -a = (-1, -2, -3) and not b, which is twice as long.
  EXPECT_NEAR(turned.x, -1, 1e-14);
  EXPECT_NEAR(turned.y, -2, 1e-14);
  EXPECT_NEAR(turned.z, -3, 1e-14);
}

TEST(So3FromTwoVecNTest, TurnsTheFirstDirectionOntoTheSecond) {
  const Vector3d pairs[][2] = {
      {Vector3d(0, 0, -9.81), Vector3d(0.3, -0.2, -9.7)},
      {Vector3d(1, 0, 0), Vector3d(0, 2, 0)},
      {Vector3d(1, 2, 3), Vector3d(-3, 0.5, 1)},
      {Vector3d(0, 0, -1), Vector3d(0, 0.001, 1)},  // almost opposite
  };
  for (const auto& p : pairs) {
    Matrix3x3d m;
    so3FromTwoVecN(&p[0], &p[1], &m);
    expectRotation(m, 1e-13);
    // The function gets the raw pair, but only unit copies can be compared, since a rotation
    // cannot change a length of 1 into that of b.
    Vector3d a = p[0], b = p[1], turned;
    a.normalize();
    b.normalize();
    Matrix3x3d::mult(&m, &a, &turned);
    EXPECT_NEAR(turned.x, b.x, 1e-13);
    EXPECT_NEAR(turned.y, b.y, 1e-13);
    EXPECT_NEAR(turned.z, b.z, 1e-13);
  }
}

TEST(So3FromMuTest, KnownValues) {
  Matrix3x3d m, identity;
  identity.setIdentity();
  Vector3d zero;
  so3FromMu(&zero, &m);
  expectMatrixNear(m, identity, 0);
  Vector3d quarter(0, 0, kPi / 2);
  so3FromMu(&quarter, &m);
  expectMatrixNear(m, Matrix3x3d(0, -1, 0, 1, 0, 0, 0, 0, 1), 1e-15);

  Vector3d mu;
  muFromSO3(&identity, &mu);
  EXPECT_EQ(mu.length(), 0.0);
  Matrix3x3d halfTurnX(1, 0, 0, 0, -1, 0, 0, 0, -1);
  muFromSO3(&halfTurnX, &mu);
  // The half turn about x must come back as (pi, 0, 0), with exact zeros on the other axes.
  EXPECT_NEAR(mu.x, kPi, 1e-15);
  EXPECT_EQ(mu.y, 0.0);
  EXPECT_EQ(mu.z, 0.0);
}

// Angles from 1e-5 degrees to 179.9 degrees cover both small-angle series of
// so3FromMu and the three regimes of muFromSO3 (asin, acos, near a half turn).
TEST(So3FromMuTest, RoundTripsThroughMuFromSO3) {
  const double degrees[] = {1e-5, 1e-3, 0.01, 0.05, 0.5, 10, 44.9, 45.1, 90, 134.9, 135.1,
                            170, 179, 179.9};
  const Vector3d axes[] = {Vector3d(1, 0, 0), Vector3d(0, -1, 0), Vector3d(0, 0, 1),
                           Vector3d(1, 2, 3), Vector3d(-0.3, 0.9, -0.2)};
  for (double deg : degrees) {
    for (Vector3d axis : axes) {
      SCOPED_TRACE(testing::Message() << deg << " deg about " << axis.x << "," << axis.y << ","
                                      << axis.z);
      // A unit axis makes the length of mu equal the angle in radians once it is scaled. The loop
      // takes the axis by value because this changes it in place.
      axis.normalize();
      Vector3d mu = axis;
      mu.scale(deg * kDeg);
      Matrix3x3d m;
      so3FromMu(&mu, &m);
      expectRotation(m, 1e-14);
      const Eigen::Matrix3d reference =
          Eigen::AngleAxisd(deg * kDeg, Eigen::Vector3d(axis.x, axis.y, axis.z)).toRotationMatrix();
      expectMatrixNear(m, fromEigen(reference), 1e-14);

      Vector3d back;
      muFromSO3(&m, &back);
      // Absolute up to one radian (about 57 degrees), then growing with the angle: at 179.9
      // degrees it is about 3.14e-12.
      const double tol = 1e-12 * std::max(1.0, deg * kDeg);
      EXPECT_NEAR(back.x, mu.x, tol);
      EXPECT_NEAR(back.y, mu.y, tol);
      EXPECT_NEAR(back.z, mu.z, tol);
    }
  }
}

TEST(RotYawTest, MultipliesByATurnAboutZReducedModulo360) {
  Matrix3x3d a(1, 2, 3, 4, 5, 6, 7, 8, 9), b = a;
  // 390 degrees reduces to 30, so both copies must end up equal.
  _rotYaw(390, a.m);
  _rotYaw(30, b.m);
  expectMatrixNear(a, b, 1e-13);

  Matrix3x3d m;
  m.setIdentity();
  _rotYaw(-30, m.m);
  const double c30 = std::cos(kPi / 6);
  // With the sine of -30 degrees at -0.5, the entry at row 0, column 1 is minus the sine, +0.5.
  expectMatrixNear(m, Matrix3x3d(c30, 0.5, 0, -0.5, c30, 0, 0, 0, 1), 1e-15);

  // Right-multiplication: the third column is untouched.
  _rotYaw(75, a.m);
  EXPECT_EQ(a.get(0, 2), 3.0);
  EXPECT_EQ(a.get(2, 2), 9.0);
}
