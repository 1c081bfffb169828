/*
 * Checks the vector, matrix and quaternion types that the stabiliser's filters compute with.
 * Beyond plain results, the tests fix conventions that callers depend on: row-order storage,
 * output arguments that may be one of the operands, the direction of the quaternion's matrix form,
 * and what zero or singular input gives. Most results go through output pointers, so several tests
 * fill the output with other values first to show whether it was written.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "math/Matrix3x3d.h"
#include "math/Quaternion.h"
#include "math/Vector3d.h"

using vlq::Matrix3x3d;
using vlq::Quaternion;
using vlq::Vector3d;

namespace {

constexpr double kPi = 3.141592653589793;

// With a tolerance of 0 the entries must be equal, which the tests use where no rounding may occur
// or where two computations must agree bit for bit in value.
void expectMatrixNear(const Matrix3x3d& actual, const Matrix3x3d& expected, double tol) {
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(actual.m[i], expected.m[i], tol) << "entry " << i;
  }
}

// The axis may have any length but zero, as it is normalised here; it is taken by value, so the
// caller's vector stays as it was. The half angle goes into the quaternion: a turn of 3.0 rad has
// w = cos(1.5).
Quaternion axisAngle(double angle, Vector3d axis) {
  axis.normalize();
  double s = std::sin(angle / 2);
  return Quaternion(axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2));
}

}  // namespace

TEST(Vector3dTest, ZeroVectorStaysZeroWhenNormalisedOrOrthogonalised) {
  Vector3d v;
  v.normalize();
  EXPECT_EQ(v.x, 0.0);
  EXPECT_EQ(v.y, 0.0);
  EXPECT_EQ(v.z, 0.0);
  // Starts non-zero, so the zero length below proves that ortho wrote its output.
  Vector3d o(7, 7, 7);
  Vector3d::ortho(&v, &o);
  EXPECT_EQ(o.length(), 0.0);
}

// Dividing by the length (not multiplying by its reciprocal) keeps a vector
// along an axis an exact unit vector: 49 * (1 / 49) is not 1 in doubles.
TEST(Vector3dTest, NormaliseDividesByTheLength) {
  for (const Vector3d& v : {Vector3d(0, 0, 49), Vector3d(-49, 0, 0), Vector3d(0, 98, 0)}) {
    Vector3d n = v;
    n.normalize();
    EXPECT_EQ(n.length(), 1.0);
    // Two components are zero, so the sum is the remaining one, and fabs drops its sign.
    EXPECT_EQ(std::fabs(n.x + n.y + n.z), 1.0);
  }
}

TEST(Vector3dTest, LargestComponentTiesGoToTheLaterIndexAndOrthoIsUnitOrthogonal) {
  // For (1, 1, 1) the tie goes to index 2 and for (2, 2, 1) to index 1. In (-3, 1, 2) the sign is
  // ignored and index 0 wins.
  Vector3d ones(1, 1, 1), twos(2, 2, 1), xBig(-3, 1, 2);
  EXPECT_EQ(Vector3d::largestAbsComponent(&ones), 2);
  EXPECT_EQ(Vector3d::largestAbsComponent(&twos), 1);
  EXPECT_EQ(Vector3d::largestAbsComponent(&xBig), 0);

  Vector3d z(0, 0, 1), o;
  Vector3d::ortho(&z, &o);
  // Many vectors are orthogonal to z; this fixes the one chosen, -x, whereas the loop below checks
  // only unit length and a right angle.
  EXPECT_DOUBLE_EQ(o.x, -1.0);
  EXPECT_DOUBLE_EQ(o.y, 0.0);
  EXPECT_DOUBLE_EQ(o.z, 0.0);
  for (const Vector3d& v : {Vector3d(1, 2, 3), Vector3d(-5, 0.1, 0.2), Vector3d(0.3, -4, 1)}) {
    Vector3d::ortho(&v, &o);
    EXPECT_NEAR(o.length(), 1.0, 1e-15);
    EXPECT_NEAR(Vector3d::dot(&v, &o), 0.0, 1e-14);
  }
}

TEST(Matrix3x3dTest, OperationsMayWriteIntoAnOperand) {
  Matrix3x3d a(1, 2, 3, 4, 5, 6, 7, 8, 10);
  Matrix3x3d b(0.5, -1, 2, 3, 0, 1, -2, 4, 1);
  Matrix3x3d separate;
  Matrix3x3d::mult(&a, &b, &separate);
  // The output is first the right operand, then the left. A product written entry by entry into
  // its own operand would read values it had already replaced, so both must match the separate
  // result exactly.
  Matrix3x3d aliased = b;
  Matrix3x3d::mult(&a, &aliased, &aliased);
  expectMatrixNear(aliased, separate, 0);
  aliased = a;
  Matrix3x3d::mult(&aliased, &b, &aliased);
  expectMatrixNear(aliased, separate, 0);

  Vector3d u(1, 2, 3), v(-4, 5, 0.5), diff;
  Vector3d::sub(&u, &v, &diff);
  Vector3d::sub(&u, &v, &u);
  EXPECT_EQ(u.x, diff.x);
  EXPECT_EQ(u.y, diff.y);
  EXPECT_EQ(u.z, diff.z);

  Vector3d mv(1, 1, 1);
  Matrix3x3d::mult(&a, &mv, &mv);
  // Multiplying by (1, 1, 1) gives the row sums, 1 + 2 + 3 = 6, 15 and 25, which also shows that
  // the constructor takes its entries row by row.
  EXPECT_EQ(mv.x, 6.0);
  EXPECT_EQ(mv.y, 15.0);
  EXPECT_EQ(mv.z, 25.0);

  Matrix3x3d t;
  a.transpose(&t);
  a.transpose();
  expectMatrixNear(a, t, 0);
  // The 4 stood at row 1, column 0 before the transpose in place.
  EXPECT_EQ(a.get(0, 1), 4.0);
}

TEST(Matrix3x3dTest, InvertGivesTheInverseAndRefusesASingularMatrix) {
  // The determinant is 2 * 10 + 1 * 4 = 24, well away from zero.
  Matrix3x3d a(2, -1, 0, 1, 3, 2, 0, 1, 4);
  Matrix3x3d inv, product, identity;
  ASSERT_TRUE(a.invert(&inv));
  Matrix3x3d::mult(&a, &inv, &product);
  identity.setIdentity();
  expectMatrixNear(product, identity, 1e-15);

  // The second row is twice the first, so the determinant is -2 - 4 + 6 = 0, exact in doubles. On
  // refusal the output keeps its nines; a caller must check the return value before using it.
  Matrix3x3d singular(1, 2, 3, 2, 4, 6, 0, 1, 1);
  Matrix3x3d out(9, 9, 9, 9, 9, 9, 9, 9, 9);
  EXPECT_FALSE(singular.invert(&out));
  expectMatrixNear(out, Matrix3x3d(9, 9, 9, 9, 9, 9, 9, 9, 9), 0);
}

TEST(Matrix3x3dTest, SetSameDiagonalKeepsTheOtherEntries) {
  Matrix3x3d a(1, 2, 3, 4, 5, 6, 7, 8, 9);
  a.setSameDiagonal(0.25);
  expectMatrixNear(a, Matrix3x3d(0.25, 2, 3, 4, 0.25, 6, 7, 8, 0.25), 0);
}

TEST(QuaternionTest, MatrixFormIsTheTransposedActiveRotation) {
  Matrix3x3d m;
  // A default quaternion has four zeros and is no rotation, yet its matrix form is the identity.
  Quaternion zero;
  Quaternion::Quat2Matrix(&zero, &m);
  Matrix3x3d identity;
  identity.setIdentity();
  expectMatrixNear(m, identity, 0);

  const double c30 = std::cos(kPi / 6);
  // A turn of -30 degrees about z, whose active matrix would have +0.5 at (0, 1). The expected
  // matrix has -0.5 there, which is the transpose.
  Quaternion q(0, 0, std::sin(-kPi / 12), std::cos(-kPi / 12));
  Quaternion::Quat2Matrix(&q, &m);
  expectMatrixNear(m, Matrix3x3d(c30, -0.5, 0, 0.5, c30, 0, 0, 0, 1), 1e-15);

  // A positive turn about z maps x to (cos, -sin) in the first row's transpose.
  Quaternion turn = axisAngle(0.4, Vector3d(0, 0, 1));
  Quaternion::Quat2Matrix(&turn, &m);
  expectMatrixNear(m, Matrix3x3d(std::cos(0.4), std::sin(0.4), 0, -std::sin(0.4), std::cos(0.4), 0,
                                 0, 0, 1),
                   1e-15);
}

TEST(QuaternionTest, ZeroQuaternionNormalisesToNaN) {
  Quaternion q;
  q.normalize();
  // Unlike Vector3d, the quaternion divides by its zero length, and 0 / 0 is NaN. Callers must not
  // normalise a zero quaternion.
  EXPECT_TRUE(std::isnan(q.x) && std::isnan(q.w));
}

TEST(QuaternionTest, EulerAnglesTurnAboutYThenZThenX) {
  struct Case {
    Vector3d angles;
    Quaternion expected;
  };
  const double h = 0.35;  // half of 0.7 rad
  // One angle is set per case, which fixes the axis each component turns about: x turns about y, y
  // about z and z about x. The quaternion holds half the angle.
  const Case cases[] = {
      {Vector3d(0, 0.7, 0), Quaternion(0, 0, std::sin(h), std::cos(h))},
      {Vector3d(0.7, 0, 0), Quaternion(0, std::sin(h), 0, std::cos(h))},
      {Vector3d(0, 0, 0.7), Quaternion(std::sin(h), 0, 0, std::cos(h))},
      {Vector3d(0, -0.5235987901687622, 0),
       Quaternion(0, 0, std::sin(-0.2617993950843811), std::cos(-0.2617993950843811))},
  };
  for (const Case& c : cases) {
    Quaternion q;
    Quaternion::EulrAngle2Quat(&c.angles, &q);
    EXPECT_NEAR(q.x, c.expected.x, 1e-15);
    EXPECT_NEAR(q.y, c.expected.y, 1e-15);
    EXPECT_NEAR(q.z, c.expected.z, 1e-15);
    EXPECT_NEAR(q.w, c.expected.w, 1e-15);
  }
}

// One rotation per branch of Matrix2Quat: non-negative trace, then negative
// trace with the largest diagonal entry in row 0, 1 and 2.
TEST(QuaternionTest, MatrixRoundTripOnAllFourBranches) {
  struct Case {
    const char* branch;
    Quaternion q;
    int largestDiagonal;  // -1: trace >= 0
  };
  // The trace is 1 + 2 cos(angle): about 2.65 for 0.6 rad, but about -0.98 for 3.0 rad and -1 for
  // the half turn. When it is negative, the largest axis component decides which diagonal entry is
  // largest.
  const Case cases[] = {
      {"trace", axisAngle(0.6, Vector3d(1, 2, 3)), -1},
      {"m00", axisAngle(3.0, Vector3d(1, 0.2, -0.1)), 0},
      {"m11", axisAngle(3.0, Vector3d(-0.2, 1, 0.15)), 1},
      {"m22", axisAngle(3.0, Vector3d(0.1, -0.25, 1)), 2},
      {"half turn about z", Quaternion(0, 0, 1, 0), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    Matrix3x3d m;
    Quaternion::Quat2Matrix(&c.q, &m);
    const double trace = m.m[0] + m.m[4] + m.m[8];
    // Confirms that the case really lands in the branch it is named after, so that a changed angle
    // or axis cannot quietly leave a branch untested.
    if (c.largestDiagonal < 0) {
      ASSERT_GE(trace, 0.0);
    } else {
      ASSERT_LT(trace, 0.0);
      for (int k = 0; k < 3; ++k) {
        if (k != c.largestDiagonal) {
          ASSERT_GT(m.get(c.largestDiagonal, c.largestDiagonal), m.get(k, k));
        }
      }
    }
    Quaternion back;
    Quaternion::Matrix2Quat(&m, &back);
    // q and -q are the same rotation.
    const double sign = (back.x * c.q.x + back.y * c.q.y + back.z * c.q.z + back.w * c.q.w) < 0 ? -1 : 1;
    EXPECT_NEAR(sign * back.x, c.q.x, 1e-14);
    EXPECT_NEAR(sign * back.y, c.q.y, 1e-14);
    EXPECT_NEAR(sign * back.z, c.q.z, 1e-14);
    EXPECT_NEAR(sign * back.w, c.q.w, 1e-14);
    Matrix3x3d again;
    // The matrix entries are products of two quaternion components, so q and -q give the same
    // matrix and no sign adjustment is needed here.
    Quaternion::Quat2Matrix(&back, &again);
    expectMatrixNear(again, m, 1e-14);
  }
}
