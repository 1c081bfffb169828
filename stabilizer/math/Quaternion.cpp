/*
 * Converts between quaternions, rotation matrices and Euler angles. Both matrix conversions share
 * one transposed sign convention, so they must be changed together. A round trip keeps the
 * rotation but may flip the sign of all four components, since q and -q give the same matrix.
 */
#include "math/Quaternion.h"

#include <cmath>

namespace vlq {

double Quaternion::length() const { return std::sqrt(x * x + y * y + z * z + w * w); }

void Quaternion::normalize() {
  double len = length();
  x /= len;
  y /= len;
  z /= len;
  w /= len;
}

void Quaternion::Quat2Matrix(const Quaternion* q, Matrix3x3d* m) {
  // The formula assumes unit length. A quarter turn about z (z = w = 0.7071) gives entry (0, 1) =
  // 1 and entry (1, 0) = -1.
  double x = q->x, y = q->y, z = q->z, w = q->w;
  *m = Matrix3x3d(1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y),
                  2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
                  2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y));
}

void Quaternion::Matrix2Quat(const Matrix3x3d* mat, Quaternion* q) {
  const double* m = mat->m;
  double m00 = m[0], m01 = m[1], m02 = m[2];
  double m10 = m[3], m11 = m[4], m12 = m[5];
  double m20 = m[6], m21 = m[7], m22 = m[8];
  double trace = m00 + m11 + m22;
  Quaternion r;
  if (trace >= 0) {
    // The trace is 4w^2 - 1, so s is 2|w| and g is 1 / (4|w|); m12 - m21 is 4wx, which g reduces
    // to x.
    double s = std::sqrt(trace + 1.0);
    double g = 0.5 / s;
    r = Quaternion((m12 - m21) * g, (m20 - m02) * g, (m01 - m10) * g, s / 2);
  } else if (m00 > m11 && m00 > m22) {
    // With a negative trace w is small, so the largest diagonal entry picks the component to
    // divide by. For diag(1, -1, -1), s = 2 and the result is (1, 0, 0, 0).
    double s = std::sqrt(m00 + 1.0 - m11 - m22);
    double g = 0.5 / s;
    r = Quaternion(s / 2, (m01 + m10) * g, (m20 + m02) * g, (m12 - m21) * g);
  } else if (m11 > m22) {
    double s = std::sqrt(m11 + 1.0 - m00 - m22);
    double g = 0.5 / s;
    r = Quaternion((m01 + m10) * g, s / 2, (m12 + m21) * g, (m20 - m02) * g);
  } else {
    double s = std::sqrt(m22 + 1.0 - m00 - m11);
    double g = 0.5 / s;
    r = Quaternion((m20 + m02) * g, (m21 + m12) * g, s / 2, (m01 - m10) * g);
  }
  *q = r;
}

void Quaternion::EulrAngle2Quat(const Vector3d* v, Quaternion* q) {
  double s0 = std::sin(v->x / 2), c0 = std::cos(v->x / 2);
  double s1 = std::sin(v->y / 2), c1 = std::cos(v->y / 2);
  double s2 = std::sin(v->z / 2), c2 = std::cos(v->z / 2);
  // The Hamilton product qz * qy * qx of the half-angle turns: x acts first, then y, then z.
  Quaternion r(s2 * c0 * c1 - s0 * s1 * c2, s0 * c1 * c2 + s1 * s2 * c0,
               s1 * c0 * c2 - s0 * s2 * c1, c0 * c1 * c2 + s0 * s1 * s2);
  r.normalize();
  *q = r;
}

}  // namespace vlq
