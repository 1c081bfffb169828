#pragma once

#include "math/Vector3d.h"

namespace vlq {

// A row-major 3x3 matrix of doubles: element (r, c) is entry 3*r + c. Static
// two-operand operations read all inputs before writing, so the result may be
// either operand (orientation = motion * orientation is one call).
class Matrix3x3d {
 public:
  Matrix3x3d() = default;
  Matrix3x3d(double m00, double m01, double m02, double m10, double m11, double m12, double m20,
             double m21, double m22);

  void set(const Matrix3x3d* other) { *this = *other; }
  void setZero();
  void setIdentity();
  // Writes the three diagonal entries only.
  void setSameDiagonal(double d);

  double get(int r, int c) const { return m[3 * r + c]; }
  void set(int r, int c, double v) { m[3 * r + c] = v; }
  void setColumn(int c, const Vector3d* v);

  void scale(double s);
  void plusEquals(const Matrix3x3d* other);
  void minusEquals(const Matrix3x3d* other);
  void transpose();
  void transpose(Matrix3x3d* out) const;
  double determinant() const;
  // False, with out untouched, when the determinant is exactly zero.
  bool invert(Matrix3x3d* out) const;

  static void add(const Matrix3x3d* a, const Matrix3x3d* b, Matrix3x3d* out);
  static void mult(const Matrix3x3d* a, const Matrix3x3d* b, Matrix3x3d* out);
  static void mult(const Matrix3x3d* a, const Vector3d* v, Vector3d* out);

  double m[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};

}  // namespace vlq
