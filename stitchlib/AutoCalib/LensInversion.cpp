/*
 * Solves the lens polynomial for its angle by handing the shared root formulas in vlq::poly a set
 * of complex operations built on std::complex. radius2Fov picks the solver by degree, and the
 * float overloads widen their input, call the double ones and round the result.
 */
#include "AutoCalib/LensInversion.h"

#include <cmath>
#include <complex>

#include "AutoCalib/PolynomialRoots.h"

namespace vlq {

namespace {

using Cd = std::complex<double>;

// The shared solver steps on the standard complex arithmetic: principal
// square root and logarithm, powers as exp(k log z).
struct StdComplexOps {
  using Complex = Cd;
  static Cd make(double re, double im) { return Cd(re, im); }
  static double re(const Cd& z) { return z.real(); }
  static double im(const Cd& z) { return z.imag(); }
  static Cd mult(const Cd& x, const Cd& y) { return x * y; }
  static Cd divide(double s, const Cd& z) { return s / z; }
  static Cd sqrt(const Cd& z) { return std::sqrt(z); }
  static Cd sqrtOfReal(double d) { return std::sqrt(Cd(d, 0.0)); }
  static Cd cbrt(const Cd& z) {
    // The logarithm of zero is infinite, so zero is returned before exp and log can turn it into
    // NaN.
    if (z == Cd(0.0, 0.0)) return z;
    return std::exp(std::log(z) / 3.0);
  }
  // The constant is the cube root of unity at 120 degrees, so k = 1 turns by 120 degrees and k = 2
  // by 240.
  static Cd unityPower(int k) {
    return std::exp(static_cast<double>(k) * std::log(Cd(-0.5, 0.8660254037844386)));
  }
  static double modulus(const Cd& z) { return std::abs(z); }
};

template <int N>
void widen(const float* from, double (&to)[N]) {
  for (int i = 0; i < N; ++i) to[i] = from[i];
}

// A float solver: the double one on the widened coefficients, rounded.
template <int N>
float solveInDouble(double (*solve)(const double*, double, double), const float* a, float lo,
                    float hi) {
  double wide[N];
  widen(a, wide);
  return static_cast<float>(solve(wide, lo, hi));
}

}  // namespace

double solveQuarticEquation(const double* a, double lo, double hi) {
  return poly::quarticRoot<StdComplexOps>(a, lo, hi);
}

float solveQuarticEquation(const float* a, float lo, float hi) {
  return solveInDouble<5>(solveQuarticEquation, a, lo, hi);
}

double solveCubicEquation(const double* a, double lo, double hi) {
  return poly::cubicRoot<StdComplexOps>(a, lo, hi);
}

float solveCubicEquation(const float* a, float lo, float hi) {
  return solveInDouble<4>(solveCubicEquation, a, lo, hi);
}

double radius2Fov(double r, const double* c, double fov) {
  // Taking r off the constant term turns P(x) = r into a root search for zero.
  const double a[5] = {c[0] - r, c[1], c[2], c[3], c[4]};
  const double hi = fov / 2.0;
  if (c[4] != 0.0) return solveQuarticEquation(a, 0.0, hi);
  if (c[3] != 0.0) return solveCubicEquation(a, 0.0, hi);
  if (c[2] != 0.0) return poly::quadraticRoot(a);
  // With c0 = 0, c1 = 0.5 and r = 20 the angle is 40 degrees.
  return (r - c[0]) / c[1];
}

float radius2Fov(float r, const float* c, float fov) {
  double wide[5];
  widen(c, wide);
  return static_cast<float>(radius2Fov(static_cast<double>(r), wide, static_cast<double>(fov)));
}

}  // namespace vlq
