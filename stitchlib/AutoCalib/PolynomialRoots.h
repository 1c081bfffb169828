#pragma once
// Closed-form roots of the lens polynomial, written once over the scalar type
// T (float-free: double or a ceres::Jet) and over a complex arithmetic `Ops`.
// The camera models run them on std::complex<double>, the bundle adjustment on
// its own complex pairs of Jets (CeresRootSolvers.h), so both pick the same
// root by the same steps.
//
// Ops provides: `Complex`; make(re, im), re(z), im(z); mult(x, y);
// divide(s, z) = s / z for a real s; sqrt(z) (principal); sqrtOfReal(d), the
// cubic's square root of its real discriminant; cbrt(z) (principal);
// unityPower(k) = xi^k with xi = (-0.5, 0.8660254037844386); modulus(z).
//
// Coefficients are ascending: k[i] multiplies x^i; the leading one must be
// non-zero. A root is admissible in [lo, hi] (both ends included). Comparisons
// on Jets look at the value part; "no root" is a NaN with zero derivatives.

#include <cmath>

namespace vlq {
namespace poly {

template <typename T>
inline T notANumber() {
  return T(std::nan("nan"));
}

// c0 + c1 x + c2 x^2 + c3 x^3 + c4 x^4, summed from the constant upwards.
template <typename T>
inline T lensPolynomial(const T& x, const T* c) {
  const T x2 = x * x;
  const T x3 = x2 * x;
  const T x4 = x3 * x;
  return c[0] + c[1] * x + c[2] * x2 + c[3] * x3 + c[4] * x4;
}

// Sums, differences and real multiples are formed part by part.
template <typename Ops, typename C>
inline C add(const C& x, const C& y) {
  return Ops::make(Ops::re(x) + Ops::re(y), Ops::im(x) + Ops::im(y));
}
template <typename Ops, typename C>
inline C sub(const C& x, const C& y) {
  return Ops::make(Ops::re(x) - Ops::re(y), Ops::im(x) - Ops::im(y));
}
template <typename Ops, typename T, typename C>
inline C scale(const T& s, const C& z) {
  return Ops::make(s * Ops::re(z), s * Ops::im(z));
}

template <typename T>
inline bool admissible(const T& x, const T& lo, const T& hi) {
  return lo <= x && x <= hi;
}

// The root (sqrt(disc) - k1) / (2 k2) whatever the bracket; NaN when the
// discriminant is negative.
template <typename T>
inline T quadraticRoot(const T* k) {
  using std::sqrt;
  const T a = k[2], b = k[1], c = k[0];
  const T disc = b * b - (4.0 * a) * c;
  if (disc >= 0.0) return (sqrt(disc) - b) / (2.0 * a);
  return notANumber<T>();
}

// Cardano. Candidate 1 is the real root when the discriminant says there is
// only one, and is then returned without looking at the bracket.
template <typename Ops, typename T>
T cubicRoot(const T* k, const T& lo, const T& hi) {
  using std::abs;
  using C = typename Ops::Complex;
  const T a = k[3], b = k[2], c = k[1], d = k[0];

  const T P = 3.0 * a * c - b * b;
  const T Q = 27.0 * a * a * d - 9.0 * a * b * c + 2.0 * b * b * b;
  const T p = 4.0 * P;
  const T q = -4.0 * Q;
  const T D = p * p * p + q * q;

  const C s = Ops::sqrtOfReal(D);
  const C qc = Ops::make(q, T(0.0));
  const C z[2] = {add<Ops>(qc, s), sub<Ops>(qc, s)};
  C roots[2];
  for (int j = 0; j < 2; ++j) {
    // The sign factor keeps the cube root of a negative real number real.
    const T m = Ops::re(z[j]) > 0.0 ? T(1.0) : T(-1.0);
    roots[j] = scale<Ops>(m, Ops::cbrt(scale<Ops>(m, z[j])));
  }
  const C& C1 = roots[0];
  const C& C2 = roots[1];

  const T x1 = (Ops::re(C1) + Ops::re(C2) - 2.0 * b) / (6.0 * a);
  const T y1 = (Ops::im(C1) + Ops::im(C2)) / (6.0 * a);
  if (abs(y1) < 1e-10) {
    if (D >= 0.0) return x1;
    if (admissible(x1, lo, hi)) return x1;
  }

  const T sqrt3(1.732050807568877);
  const C up = Ops::make(T(-1.0), sqrt3);
  const C down = Ops::make(T(-1.0), -sqrt3);
  const T x2 =
      (Ops::re(Ops::mult(up, C1)) + Ops::re(Ops::mult(down, C2)) - 4.0 * b) / (12.0 * a);
  if (admissible(x2, lo, hi)) return x2;
  const T x3 =
      (Ops::re(Ops::mult(down, C1)) + Ops::re(Ops::mult(up, C2)) - 4.0 * b) / (12.0 * a);
  if (admissible(x3, lo, hi)) return x3;
  return notANumber<T>();
}

// Ferrari, with the resolvent cubic built from delta0 and delta1. The first
// candidate (in a fixed sign order) that is admissible and whose imaginary part
// is below 2^-23 of its size is returned: not necessarily the smallest root.
template <typename Ops, typename T>
T quarticRoot(const T* k, const T& lo, const T& hi) {
  using std::abs;
  using C = typename Ops::Complex;
  const T a = k[4], b = k[3], c = k[2], d = k[1], e = k[0];

  const T delta0 = c * c - 3.0 * b * d + 12.0 * a * e;
  const T delta1 = 2.0 * c * c * c - 9.0 * b * c * d + 27.0 * b * b * e + 27.0 * a * d * d -
                   72.0 * a * c * e;
  const T X = delta1 / 54.0;
  const T M = delta0 / 9.0;
  const T Dq = X * X - M * M * M;

  const C sq = Ops::sqrt(Ops::make(Dq, T(0.0)));
  const C xc = Ops::make(X, T(0.0));
  const C plus = add<Ops>(xc, sq);
  const C minus = sub<Ops>(xc, sq);
  // Ties (Dq < 0 gives equal moduli) keep X - sq.
  const C zc = Ops::modulus(plus) > Ops::modulus(minus) ? plus : minus;

  const C Cr = Ops::cbrt(zc);
  const C N = Ops::modulus(Cr) != 0.0 ? Ops::divide(M, Cr) : Ops::make(T(0.0), T(0.0));

  const C xi[4] = {Ops::unityPower(0), Ops::unityPower(1), Ops::unityPower(2),
                   Ops::unityPower(3)};
  const T B = b * b - 2.6666666666666665 * a * c;
  const T A = 4.0 * a;
  const C Bc = Ops::make(B, T(0.0));

  const C Z0 = add<Ops>(Bc, scale<Ops>(A, add<Ops>(Ops::mult(Cr, xi[0]), Ops::mult(N, xi[3]))));
  const C Z1 = add<Ops>(Bc, scale<Ops>(A, add<Ops>(Ops::mult(Cr, xi[1]), Ops::mult(N, xi[2]))));
  const C S0 = Ops::sqrt(Z0);
  const C S1 = Ops::sqrt(Z1);
  int kSel = 0;
  C S = S0;
  if (Ops::modulus(S1) > Ops::modulus(S0)) {  // ties keep S0
    S = S1;
    kSel = 1;
  }

  C O = Bc;
  C E = Ops::make(T(0.0), T(0.0));
  if (Ops::modulus(S) != 0.0) {
    const T O0 = 2.0 * b * b - 5.333333333333333 * a * c;
    O = sub<Ops>(Ops::make(O0, T(0.0)),
                 scale<Ops>(A, add<Ops>(Ops::mult(Cr, xi[kSel]), Ops::mult(N, xi[3 - kSel]))));
    E = Ops::divide(-16.0 * a * a * d + 8.0 * a * b * c - 2.0 * b * b * b, S);
  }

  // Sign pairs (W, sigma): (-,+), (+,-), (+,+), (-,-), then (-,+) once more.
  for (int i = 6; i >= 2; --i) {
    const double W = ((i / 2) % 2 == 0) ? 1.0 : -1.0;
    const double sigma = (i % 2 == 0) ? 1.0 : -1.0;
    const C R = Ops::sqrt(add<Ops>(O, scale<Ops>(T(W), E)));
    const T U = (sigma * Ops::re(R) + W * Ops::re(S) - b) / A;
    if (!admissible(U, lo, hi)) continue;
    const T V = abs((W * Ops::im(S) + sigma * Ops::im(R)) / A);
    // A zero candidate never passes: its tolerance is zero.
    if (abs(U) * 1.1920928955078125e-07 > V) return U;
  }
  return notANumber<T>();
}

}  // namespace poly
}  // namespace vlq
