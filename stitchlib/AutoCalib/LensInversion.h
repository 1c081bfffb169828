#pragma once
// Inverse of the lens polynomial P(a) = c0 + c1 a + c2 a^2 + c3 a^3 + c4 a^4
// (a in degrees) for the camera models, in float and double. The float forms
// work in double and round the result: in float the quartic's rounding is
// larger than its 2^-23 acceptance test and it would reject real lens roots.

namespace vlq {

// The angle in [0, fov/2] degrees with P(angle) = r, by the solver of the
// highest non-zero coefficient; NaN when none is found. The quadratic and
// linear cases return their root without testing it against the range.
double radius2Fov(double r, const double* c, double fov);
float radius2Fov(float r, const float* c, float fov);

// A real root of a0 + a1 x + ... + a4 x^4 (a4 != 0) with lo <= x <= hi, or NaN.
double solveQuarticEquation(const double* a, double lo, double hi);
float solveQuarticEquation(const float* a, float lo, float hi);

// A real root of a0 + a1 x + a2 x^2 + a3 x^3 (a3 != 0) in [lo, hi]; when the
// cubic has a single real root that root is returned wherever it lies. NaN
// when no root fits.
double solveCubicEquation(const double* a, double lo, double hi);
float solveCubicEquation(const float* a, float lo, float hi);

}  // namespace vlq
