#pragma once

#include "math/Matrix3x3d.h"
#include "math/Vector3d.h"

namespace vlq {
namespace utils {

// The rotation that turns the direction of a into the direction of b (any
// non-zero lengths). Opposite directions give a half turn about ortho(a).
void so3FromTwoVecN(const Vector3d* a, const Vector3d* b, Matrix3x3d* m);

// m = I + A [w]x + B [w]x^2.
void rodriguesSo3Exp(const Vector3d* w, double A, double B, Matrix3x3d* m);

// Exponential map: rotation vector (axis times radians) to rotation matrix.
void so3FromMu(const Vector3d* mu, Matrix3x3d* m);

// Logarithm map: rotation matrix to rotation vector.
void muFromSO3(const Matrix3x3d* m, Vector3d* mu);

// m = m * Rz(angle), angle in degrees, on a row-major nine-double array.
void _rotYaw(double angleDegrees, double* m);

}  // namespace utils
}  // namespace vlq
