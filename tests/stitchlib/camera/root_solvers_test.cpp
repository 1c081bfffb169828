// The closed-form root solvers: which root comes back for a bracket, in
// double, on Jets (value parts equal, derivatives those of the root) and in
// the camera models' std::complex form; and the complex helpers against
// std::complex.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "AutoCalib/CeresRootSolvers.h"
#include "AutoCalib/LensInversion.h"

namespace {

using Jet17 = ceres::Jet<double, 17>;
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

struct SolverCase {
  std::string name;
  std::vector<double> k;  // ascending powers; the size gives the degree + 1
  double lo, hi;
  double root;            // NaN: no root comes back
  // False where the closed form passes through a zero modulus (a cube root
  // or square root of 0), so its derivatives there are not finite.
  bool smooth = true;
};

// Expanded from their roots.
const std::vector<SolverCase> kCases = {
    {"quartic 1..4 wide", {24, -50, 35, -10, 1}, 0, 10, 2},
    {"quartic 1..4 around 3", {24, -50, 35, -10, 1}, 2.5, 3.5, 3},
    {"quartic 1..4 around 1", {24, -50, 35, -10, 1}, 0, 1.5, 1},
    {"quartic 1..4 beyond", {24, -50, 35, -10, 1}, 5, 6, kNone},
    {"quartic (x2+1)(x-2)(x-5) wide", {10, -7, 11, -7, 1}, 0, 10, 2},
    {"quartic (x2+1)(x-2)(x-5) around 5", {10, -7, 11, -7, 1}, 3, 6, 5},
    {"quartic (x2+1)(x-2)(x-5) beyond", {10, -7, 11, -7, 1}, 6, 7, kNone},
    {"quartic 0..3 zero root refused", {0, -6, 11, -6, 1}, -0.5, 0.5, kNone},
    {"quartic (x-2)^4", {16, -32, 24, -8, 1}, 0, 10, 2, false},
    {"quartic (x-2)^4 tight", {16, -32, 24, -8, 1}, 1.9, 2.1, 2, false},
    {"cubic 0.5 1.5 4 wide", {-3, 8.75, -6, 1}, 0, 10, 4},
    {"cubic 0.5 1.5 4 low", {-3, 8.75, -6, 1}, 0, 1, 0.5},
    {"cubic 0.5 1.5 4 middle", {-3, 8.75, -6, 1}, 1, 2, 1.5},
    {"cubic 0.5 1.5 4 around 4", {-3, 8.75, -6, 1}, 3, 5, 4},
    {"cubic 0.5 1.5 4 beyond", {-3, 8.75, -6, 1}, 5, 6, kNone},
    {"cubic x3-8 ignores the bracket", {-8, 0, 0, 1}, 0, 1, 2, false},
    {"quadratic ignores the bracket", {3, -4, 1}, 0, 2, 3},
    {"quadratic without real roots", {1, 0, 1}, 0, 10, kNone},
};

double solveDouble(const SolverCase& c) {
  const double lo = c.lo, hi = c.hi;
  switch (c.k.size()) {
    case 5: return ceres::solveQuarticEquation(c.k.data(), lo, hi);
    case 4: return ceres::solveCubicEquation(c.k.data(), lo, hi);
    default: return ceres::solveSquareEquation(c.k.data(), lo, hi);
  }
}

// Coefficient i carries derivative slot i.
Jet17 solveJet(const SolverCase& c) {
  std::vector<Jet17> k;
  for (size_t i = 0; i < c.k.size(); ++i) k.push_back(Jet17(c.k[i], static_cast<int>(i)));
  const Jet17 lo(c.lo), hi(c.hi);
  switch (c.k.size()) {
    case 5: return ceres::solveQuarticEquation(k.data(), lo, hi);
    case 4: return ceres::solveCubicEquation(k.data(), lo, hi);
    default: return ceres::solveSquareEquation(k.data(), lo, hi);
  }
}

void expectRoot(double got, double want, double tolerance) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_NEAR(got, want, tolerance);
  }
}

TEST(RootSolverTest, BracketAndCandidateOrderDecideTheRootInDouble) {
  for (const SolverCase& c : kCases) {
    SCOPED_TRACE(c.name);
    expectRoot(solveDouble(c), c.root, 1e-9);
  }
}

// Both ends of the bracket belong to it.
TEST(RootSolverTest, ARootOnEitherEndOfTheBracketIsAccepted) {
  const double quartic[5] = {24, -50, 35, -10, 1};
  const double cubic[4] = {-3, 8.75, -6, 1};
  const double x4 = ceres::solveQuarticEquation(quartic, 3.5, 5.0);
  ASSERT_NEAR(x4, 4.0, 1e-9);
  EXPECT_EQ(ceres::solveQuarticEquation(quartic, 3.5, x4), x4);
  EXPECT_EQ(ceres::solveQuarticEquation(quartic, x4, 5.0), x4);
  const double x05 = ceres::solveCubicEquation(cubic, 0.0, 1.0);
  ASSERT_NEAR(x05, 0.5, 1e-9);
  EXPECT_EQ(ceres::solveCubicEquation(cubic, 0.0, x05), x05);
  EXPECT_EQ(ceres::solveCubicEquation(cubic, x05, 1.0), x05);
}

// Value parts equal the double results; a root's derivatives are those of
// the implicit function, dx/dk_i = -x^i / p'(x), except at the quadruple root
// where they are not finite; a NaN result has zero derivatives.
TEST(RootSolverTest, JetsGiveTheSameRootAndItsDerivatives) {
  for (const SolverCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const Jet17 got = solveJet(c);
    const double plain = solveDouble(c);
    if (std::isnan(c.root)) {
      EXPECT_TRUE(std::isnan(got.a));
      EXPECT_TRUE((got.v.array() == 0.0).all()) << got.v.transpose();
      continue;
    }
    EXPECT_NEAR(got.a, plain, 1e-12 * std::abs(plain));
    if (!c.smooth) continue;
    double slope = 0.0;
    for (size_t i = 1; i < c.k.size(); ++i) slope += i * c.k[i] * std::pow(c.root, i - 1.0);
    for (size_t i = 0; i < c.k.size(); ++i) {
      const double want = -std::pow(c.root, static_cast<double>(i)) / slope;
      EXPECT_NEAR(got.v[i], want, 1e-6 * std::max(1.0, std::abs(want))) << "slot " << i;
    }
  }
}

// The camera models' solvers take the same steps on std::complex; their float
// forms compute in double and round.
TEST(RootSolverTest, CameraModelSolversPickTheSameRoots) {
  for (const SolverCase& c : kCases) {
    if (c.k.size() < 4) continue;
    SCOPED_TRACE(c.name);
    std::vector<float> kf(c.k.begin(), c.k.end());
    const float lo = static_cast<float>(c.lo), hi = static_cast<float>(c.hi);
    if (c.k.size() == 5) {
      expectRoot(vlq::solveQuarticEquation(c.k.data(), c.lo, c.hi), c.root, 1e-9);
      expectRoot(vlq::solveQuarticEquation(kf.data(), lo, hi), c.root, 1e-6);
    } else {
      expectRoot(vlq::solveCubicEquation(c.k.data(), c.lo, c.hi), c.root, 1e-9);
      expectRoot(vlq::solveCubicEquation(kf.data(), lo, hi), c.root, 1e-6);
    }
  }
}

using Cx = std::complex<double>;
ceres::complex_pair<double> pair(const Cx& z) { return {z.real(), z.imag()}; }

void expectSame(const ceres::complex_pair<double>& got, const Cx& want) {
  const double tolerance = 1e-12 * std::max(1.0, std::abs(want));
  EXPECT_NEAR(got.re, want.real(), tolerance);
  EXPECT_NEAR(got.im, want.imag(), tolerance);
}

TEST(RootSolverTest, ComplexHelpersGivePrincipalValues) {
  std::mt19937 rng(33);
  std::uniform_real_distribution<double> part(-10.0, 10.0);
  std::uniform_real_distribution<double> exponent(-3.0, 3.0);
  for (int n = 0; n < 500; ++n) {
    // Every fifth value on the imaginary axis: complex_sqrt's re = 0 branch.
    const Cx z(n % 5 == 0 ? 0.0 : part(rng), part(rng));
    const Cx w(part(rng), part(rng));
    const double s = part(rng);
    const double e = exponent(rng);
    SCOPED_TRACE(n);
    EXPECT_NEAR(ceres::complex_abs(pair(z)), std::abs(z), 1e-12 * std::abs(z));
    EXPECT_EQ(ceres::complex_norm(pair(z)), ceres::complex_abs(pair(z)));
    expectSame(ceres::complex_mult(pair(z), pair(w)), z * w);
    expectSame(ceres::complex_division(s, pair(z)), s / z);
    expectSame(ceres::complex_sqrt(pair(z)), std::sqrt(z));
    expectSame(ceres::complex_pow(pair(z), e), std::pow(z, e));
  }
  // The negative real axis and its neighbours on both sides.
  for (const Cx& z : {Cx(-4.0, 0.0), Cx(-4.0, 1e-3), Cx(-4.0, -1e-3), Cx(0.0, -8.0), Cx(0.0, 0.0)}) {
    expectSame(ceres::complex_sqrt(pair(z)), std::sqrt(z));
  }
  // z^1 is z itself, whatever z holds.
  const ceres::complex_pair<double> odd{std::nan(""), -2.0};
  EXPECT_EQ(ceres::complex_pow(odd, 1.0).im, -2.0);
  // Dividing by zero gives the conjugate unscaled rather than infinities.
  const ceres::complex_pair<double> zero{0.0, 0.0};
  const ceres::complex_pair<double> q = ceres::complex_division(5.0, zero);
  EXPECT_EQ(q.re, 0.0);
  EXPECT_EQ(q.im, 0.0);
}

}  // namespace
