/*
 * Implements the 3x3 matrix arithmetic that the quaternion conversions and rotation helpers build
 * on. Matrix products, the inverse and the transpose are completed in a local matrix and then
 * copied out, while the element-wise operations write straight into place because entry i depends
 * only on entry i of the inputs. Column indices are not checked.
 */
#include "math/Matrix3x3d.h"

namespace vlq {

Matrix3x3d::Matrix3x3d(double m00, double m01, double m02, double m10, double m11, double m12,
                       double m20, double m21, double m22)
    : m{m00, m01, m02, m10, m11, m12, m20, m21, m22} {}

void Matrix3x3d::setZero() {
  for (double& v : m) {
    v = 0.0;
  }
}

void Matrix3x3d::setIdentity() {
  setZero();
  m[0] = m[4] = m[8] = 1.0;
}

void Matrix3x3d::setSameDiagonal(double d) { m[0] = m[4] = m[8] = d; }

void Matrix3x3d::setColumn(int c, const Vector3d* v) {
  // Column c is every third entry starting at c, so c = 1 writes entries 1, 4 and 7; c must be 0
  // to 2.
  m[c] = v->x;
  m[3 + c] = v->y;
  m[6 + c] = v->z;
}

void Matrix3x3d::scale(double s) {
  for (double& v : m) {
    v *= s;
  }
}

void Matrix3x3d::plusEquals(const Matrix3x3d* other) {
  for (int i = 0; i < 9; ++i) {
    m[i] += other->m[i];
  }
}

void Matrix3x3d::minusEquals(const Matrix3x3d* other) {
  for (int i = 0; i < 9; ++i) {
    m[i] -= other->m[i];
  }
}

void Matrix3x3d::transpose() { transpose(this); }

void Matrix3x3d::transpose(Matrix3x3d* out) const {
  Matrix3x3d t(m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]);
  *out = t;
}

double Matrix3x3d::determinant() const {
  // Cofactor expansion along the first row: diag(2, 3, 4) gives 2 * (3 * 4 - 0) = 24.
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

bool Matrix3x3d::invert(Matrix3x3d* out) const {
  double det = determinant();
  if (det == 0.0) {
    return false;
  }
  // Each entry is the cofactor of the mirrored position over the determinant: entry (0, 1) uses
  // the minor left by removing row 1 and column 0.
  Matrix3x3d r((m[4] * m[8] - m[5] * m[7]) / det, -(m[1] * m[8] - m[2] * m[7]) / det,
               (m[1] * m[5] - m[2] * m[4]) / det, -(m[3] * m[8] - m[5] * m[6]) / det,
               (m[0] * m[8] - m[2] * m[6]) / det, -(m[0] * m[5] - m[2] * m[3]) / det,
               (m[3] * m[7] - m[4] * m[6]) / det, -(m[0] * m[7] - m[1] * m[6]) / det,
               (m[0] * m[4] - m[1] * m[3]) / det);
  *out = r;
  return true;
}

void Matrix3x3d::add(const Matrix3x3d* a, const Matrix3x3d* b, Matrix3x3d* out) {
  for (int i = 0; i < 9; ++i) {
    out->m[i] = a->m[i] + b->m[i];
  }
}

void Matrix3x3d::mult(const Matrix3x3d* a, const Matrix3x3d* b, Matrix3x3d* out) {
  Matrix3x3d r;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      // Row of a times column of b, so on column vectors the product applies b first, then a.
      r.m[3 * row + col] = a->m[3 * row] * b->m[col] + a->m[3 * row + 1] * b->m[3 + col] +
                           a->m[3 * row + 2] * b->m[6 + col];
    }
  }
  *out = r;
}

void Matrix3x3d::mult(const Matrix3x3d* a, const Vector3d* v, Vector3d* out) {
  double x = a->m[0] * v->x + a->m[1] * v->y + a->m[2] * v->z;
  double y = a->m[3] * v->x + a->m[4] * v->y + a->m[5] * v->z;
  double z = a->m[6] * v->x + a->m[7] * v->y + a->m[8] * v->z;
  out->set(x, y, z);
}

}  // namespace vlq
