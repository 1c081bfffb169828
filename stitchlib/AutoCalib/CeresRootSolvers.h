#pragma once
// The root solvers of the lens polynomial over ceres::Jet (and double), for
// the bundle adjustment: the same steps as the camera models' solvers, with
// every complex product, quotient, power and square root formed by the
// operations below so that Jets carry derivatives through them.

#include <ceres/jet.h>

#include <cmath>

#include "AutoCalib/PolynomialRoots.h"

namespace ceres {

// A complex value as a (real, imaginary) pair of T.
template <typename T>
struct complex_pair {
  T re;
  T im;
};

// The modulus sqrt(re^2 + im^2).
template <typename T>
inline T complex_abs(const complex_pair<T>& z) {
  return sqrt(z.re * z.re + z.im * z.im);
}

// The modulus as well (not its square).
template <typename T>
inline T complex_norm(const complex_pair<T>& z) {
  return complex_abs(z);
}

template <typename T>
inline complex_pair<T> complex_mult(const complex_pair<T>& x, const complex_pair<T>& y) {
  return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}

// s / z. For z = 0 the conjugate of z comes back unscaled; the solvers never
// ask for it.
template <typename T>
inline complex_pair<T> complex_division(const T& s, const complex_pair<T>& z) {
  const T t = z.re * z.re + z.im * z.im;
  if (t == 0.0) return {z.re, -z.im};
  const T f = s / t;
  return {z.re * f, -z.im * f};
}

// Principal z^n in polar form; n = 1 (or NaN) gives z itself.
template <typename T>
inline complex_pair<T> complex_pow(const complex_pair<T>& z, const T& n) {
  if (!(n < 1.0) && !(n > 1.0)) return z;
  const T rho = pow(complex_norm(z), n);
  const T phi = n * atan2(z.im, z.re);
  return {rho * cos(phi), rho * sin(phi)};
}

// Principal square root.
template <typename T>
inline complex_pair<T> complex_sqrt(const complex_pair<T>& z) {
  if (z.re == 0.0) {
    const T s = sqrt(abs(z.im) / 2.0);
    if (z.im < 0.0) return {s, -s};
    return {s, s};
  }
  const T t = sqrt(2.0 * (abs(z.re) + complex_abs(z)));
  const T u = t / 2.0;
  if (z.re > 0.0) return {u, z.im / t};
  if (z.im < 0.0) return {abs(z.im) / t, -u};
  return {abs(z.im) / t, u};
}

// The complex arithmetic of the shared solver steps.
template <typename T>
struct PairComplexOps {
  using Complex = complex_pair<T>;
  static Complex make(const T& re, const T& im) { return {re, im}; }
  static T re(const Complex& z) { return z.re; }
  static T im(const Complex& z) { return z.im; }
  static Complex mult(const Complex& x, const Complex& y) { return complex_mult(x, y); }
  static Complex divide(const T& s, const Complex& z) { return complex_division(s, z); }
  static Complex sqrt(const Complex& z) { return complex_sqrt(z); }
  static Complex sqrtOfReal(const T& d) { return complex_pow(make(d, T(0.0)), T(0.5)); }
  static Complex cbrt(const Complex& z) { return complex_pow(z, T(0.3333333333333333)); }
  static Complex unityPower(int k) {
    return complex_pow(make(T(-0.5), T(0.8660254037844386)), T(k));
  }
  static T modulus(const Complex& z) { return complex_norm(z); }
};

// A root of k0 + k1 x + ... + k4 x^4 in [lo, hi], or NaN.
template <typename T>
inline T solveQuarticEquation(const T* k, const T& lo, const T& hi) {
  return vlq::poly::quarticRoot<PairComplexOps<T>>(k, lo, hi);
}

// A root of k0 + k1 x + k2 x^2 + k3 x^3: in [lo, hi] unless the cubic has a
// single real root, which is returned wherever it lies; NaN when none fits.
template <typename T>
inline T solveCubicEquation(const T* k, const T& lo, const T& hi) {
  return vlq::poly::cubicRoot<PairComplexOps<T>>(k, lo, hi);
}

// (sqrt(disc) - k1) / (2 k2) whether or not it lies in [lo, hi]; NaN for a
// negative discriminant.
template <typename T>
inline T solveSquareEquation(const T* k, const T& /*lo*/, const T& /*hi*/) {
  return vlq::poly::quadraticRoot(k);
}

}  // namespace ceres
