#pragma once

#include "math/Matrix3x3d.h"
#include "math/Vector3d.h"

namespace vlq {

// A quaternion stored vector part first: (x, y, z, w).
class Quaternion {
 public:
  Quaternion() = default;
  Quaternion(double x, double y, double z, double w) : x(x), y(y), z(z), w(w) {}

  void setZeros() { x = y = z = w = 0.0; }
  double length() const;
  // No test for zero: the zero quaternion becomes NaN.
  void normalize();

  // Writes the transpose of q's active rotation matrix (q is not renormalised),
  // so the zero quaternion gives the identity.
  static void Quat2Matrix(const Quaternion* q, Matrix3x3d* m);
  // Inverse of Quat2Matrix.
  static void Matrix2Quat(const Matrix3x3d* m, Quaternion* q);
  // Angles in radians: component 0 turns about y, 1 about z, 2 about x.
  static void EulrAngle2Quat(const Vector3d* v, Quaternion* q);

  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 0.0;
};

}  // namespace vlq
