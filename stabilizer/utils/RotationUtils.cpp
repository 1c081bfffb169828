/*
 * Builds rotation matrices from vector pairs, rotation vectors and yaw angles, and turns matrices
 * back into rotation vectors. The exponential map and the half-turn case only choose A and B, then
 * leave the matrix to rodriguesSo3Exp. The logarithm undoes this by reading the sine from the
 * antisymmetric part and the cosine from the trace.
 */
#include "utils/RotationUtils.h"

#include <cmath>

namespace vlq {
namespace utils {

namespace {

// 2 / pi^2: B of the half turn when |w| = pi and A = 0.
constexpr double kHalfTurnB = 0.20264236728467558;
// 1/6 and 1/24 as single-precision values widened: the small-angle series
// coefficients are kept at that precision.
constexpr double kSixth = 0.16666667163372;
constexpr double kTwentyFourth = 0.0416666679084301;
constexpr double kCos45 = 0.7071067811865476;
constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = 0.017453292519943295;

}  // namespace

void so3FromTwoVecN(const Vector3d* a, const Vector3d* b, Matrix3x3d* m) {
  Vector3d c;
  Vector3d::cross(a, b, &c);
  // A zero cross product means parallel, opposite or zero input. The sign of the dot product
  // separates them, and a zero vector ends up with the identity.
  if (c.length() == 0.0) {
    if (Vector3d::dot(a, b) >= 0.0) {
      m->setIdentity();
    } else {
      Vector3d axis;
      Vector3d::ortho(a, &axis);
      axis.scale(kPi);
      // For a = (0, 0, 1) and b = (0, 0, -1) the axis is (-1, 0, 0) and the result is diag(1, -1,
      // -1).
      rodriguesSo3Exp(&axis, 0.0, kHalfTurnB, m);
    }
    return;
  }
  Vector3d an = *a, bn = *b;
  an.normalize();
  bn.normalize();
  c.normalize();
  Vector3d ca, cb;
  Vector3d::cross(&c, &an, &ca);
  Vector3d::cross(&c, &bn, &cb);
  Matrix3x3d m1, m2;
  m1.setColumn(0, &an);
  m1.setColumn(1, &c);
  m1.setColumn(2, &ca);
  m2.setColumn(0, &bn);
  m2.setColumn(1, &c);
  m2.setColumn(2, &cb);
  // The columns of m1 are orthonormal, so its transpose is its inverse. The product takes a's
  // frame to b's and leaves their common normal c fixed.
  m1.transpose();
  Matrix3x3d::mult(&m2, &m1, m);
}

void rodriguesSo3Exp(const Vector3d* w, double A, double B, Matrix3x3d* m) {
  const double wx = w->x, wy = w->y, wz = w->z;
  // All nine entries are written, so m needs no clearing first. The B terms are symmetric and the
  // A terms antisymmetric.
  m->set(0, 0, 1.0 - B * (wy * wy + wz * wz));
  m->set(1, 1, 1.0 - B * (wz * wz + wx * wx));
  m->set(2, 2, 1.0 - B * (wx * wx + wy * wy));
  m->set(0, 1, B * wx * wy - A * wz);
  m->set(1, 0, B * wx * wy + A * wz);
  m->set(0, 2, B * wx * wz + A * wy);
  m->set(2, 0, B * wx * wz - A * wy);
  m->set(1, 2, B * wy * wz - A * wx);
  m->set(2, 1, B * wy * wz + A * wx);
}

void so3FromMu(const Vector3d* mu, Matrix3x3d* m) {
  const double t = Vector3d::dot(mu, mu);
  double A;
  double B;
  // t is the squared angle, so 1e-8 means 1e-4 radians. The series avoids 0 / 0 at a zero vector,
  // which gives the identity.
  if (t < 1e-8) {
    A = 1.0 - kSixth * t;
    B = 0.5;
  } else if (t < 1e-6) {
    double a = kSixth * t;
    A = 1.0 - (1.0 - a) * a;
    B = 0.5 - kTwentyFourth * t;
  } else {
    double theta = std::sqrt(t);
    A = std::sin(theta) / theta;
    B = (1.0 - std::cos(theta)) / t;
  }
  rodriguesSo3Exp(mu, A, B, m);
}

void muFromSO3(const Matrix3x3d* mat, Vector3d* mu) {
  const double* m = mat->m;
  const double cosAngle = (m[0] + m[4] + m[8] - 1.0) * 0.5;
  Vector3d r((m[7] - m[5]) / 2, (m[2] - m[6]) / 2, (m[3] - m[1]) / 2);
  // r is the axis times the sine of the angle, so s is that sine.
  const double s = r.length();
  if (cosAngle > kCos45) {
    // Without this test the identity would divide by zero; instead mu stays zero.
    if (s > 0.0) {
      r.scale(std::asin(s) / s);
    }
  } else if (cosAngle > -kCos45) {
    // Between 45 and 135 degrees s stays well away from zero. A quarter turn about z has cosAngle
    // 0 and s 1, giving pi / 2.
    r.scale(std::acos(cosAngle) / s);
  } else {
    // Near a half turn the antisymmetric part vanishes: take the axis from the
    // symmetric part, on the side the antisymmetric part points to.
    const double d0 = m[0] - cosAngle;
    const double d1 = m[4] - cosAngle;
    const double d2 = m[8] - cosAngle;
    Vector3d axis;
    // Each d is (1 - cos) times a squared axis component. Taking the largest avoids building the
    // axis from a nearly zero column.
    if (d0 * d0 > d1 * d1 && d0 * d0 > d2 * d2) {
      axis.set(d0, (m[1] + m[3]) / 2, (m[2] + m[6]) / 2);
    } else if (d1 * d1 > d2 * d2) {
      axis.set((m[1] + m[3]) / 2, d1, (m[5] + m[7]) / 2);
    } else {
      axis.set((m[2] + m[6]) / 2, (m[5] + m[7]) / 2, d2);
    }
    if (Vector3d::dot(&axis, &r) < 0.0) {
      axis.scale(-1.0);
    }
    axis.normalize();
    // asin yields the angle short of the half turn: for 170 degrees it returns 10, and 180 - 10
    // restores it.
    axis.scale(kPi - std::asin(s));
    r = axis;
  }
  *mu = r;
}

void _rotYaw(double angleDegrees, double* m) {
  const double phi = std::fmod(angleDegrees, 360.0) * kDegToRad;
  const double c = std::cos(phi);
  const double s = std::sin(phi);
  for (int row = 0; row < 3; ++row) {
    // Both old values are saved because each new entry needs both. The third column is unchanged
    // by a turn about z.
    double a = m[3 * row];
    double b = m[3 * row + 1];
    m[3 * row] = a * c + b * s;
    m[3 * row + 1] = -a * s + b * c;
  }
}

}  // namespace utils
}  // namespace vlq
