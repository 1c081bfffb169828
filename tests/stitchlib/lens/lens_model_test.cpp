/*
 * Checks the polynomial that turns an angle from the optical axis, in degrees, into a relative
 * image radius. The lens type selects a row with a full field of view and five coefficients,
 * Lens::fov2Radius evaluates it and Lens::radius2Fov goes back to the angle. Half the field of
 * view is the rim, where the inverse stops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Lens.h"

namespace {

using vlq::Lens;

struct LensRow {
  // Only the low byte counts: 257 is 0x101 and selects row 1 with 220 degrees, while -1 has low
  // byte 255 and falls to the default.
  int type;
  double fov;
  double c0;
  double c4;
};

// Field of view and the first and last coefficients of the row each type
// selects; types outside 1..13 (by their low byte) take the default.
const std::vector<LensRow> kRows = {
    {1, 220, -0.0004, -2.494e-09},     {2, 210, -0.0004, -2.494e-09},
    {3, 236, 0.0007, 1.014e-09},       {4, 236, 0.0007, 1.014e-09},
    {5, 236, 0.0007, 1.014e-09},       {6, 211, -0.0008, -1.437e-09},
    {7, 236, 0.0007, 1.014e-09},       {8, 220, -0.0025, -4.1093e-09},
    {9, 210, 0.0026, -9.5596e-10},     {10, 200.3, 0, -2.015e-09},
    {11, 214, 0, -2.6403e-09},         {12, 200, -0.0010317, -3.2436e-09},
    {13, 210, -0.0028074, -8.8568e-09}, {0, 236, 0.0007, 1.014e-09},
    {14, 236, 0.0007, 1.014e-09},      {-1, 236, 0.0007, 1.014e-09},
    {257, 220, -0.0004, -2.494e-09},   {256 + 10, 200.3, 0, -2.015e-09},
};

TEST(LensTest, FieldOfViewAndRowByLensType) {
  for (const LensRow& row : kRows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(Lens::getFov(row.type), row.fov);
    // Seven old values go in and five must come out, so getCoeff has to replace the contents and
    // not append.
    std::vector<double> coeffs = {9, 9, 9, 9, 9, 9, 9};
    Lens::getCoeff(coeffs, row.type);
    ASSERT_EQ(coeffs.size(), 5u);
    EXPECT_EQ(coeffs[0], row.c0);
    EXPECT_EQ(coeffs[4], row.c4);
    EXPECT_EQ(Lens::fov2Radius(0.0, row.type), row.c0);
  }
}

TEST(LensTest, SinglePrecisionPolynomialFollowsTheDoubleOne) {
  for (int type = 0; type <= 13; ++type) {
    // 118 is half of the widest field, 236 degrees; for narrower types it lies past the rim, where
    // both precisions must still agree.
    for (float angle : {0.0f, 17.25f, 59.5f, 100.15f, 118.0f}) {
      const double reference = Lens::fov2Radius(angle, type);
      EXPECT_NEAR(vlq::fov2Radius<float>(angle, type), reference, 2e-6) << type << " " << angle;
    }
  }
}

// radius2Fov inverts fov2Radius inside (0, fov/2) and finds nothing beyond
// the rim radius.
TEST(LensTest, RadiusToAngleInvertsThePolynomialForEveryType) {
  for (int type = 0; type <= 13; ++type) {
    SCOPED_TRACE(type);
    const double half = Lens::getFov(type) / 2.0;
    std::vector<double> angles = {1e-3, 0.01, 0.5, half - 0.01, half - 1e-3};
    for (double a = 1.0; a < half; a += 1.75) angles.push_back(a);
    for (double angle : angles) {
      const double radius = Lens::fov2Radius(angle, type);
      EXPECT_NEAR(Lens::radius2Fov(static_cast<float>(radius), type), angle, 1e-3) << angle;
    }
    const double rim = Lens::fov2Radius(half, type);
    for (double beyond : {rim + 1e-3, rim * 1.05, rim + 1.0}) {
      EXPECT_EQ(Lens::radius2Fov(static_cast<float>(beyond), type), -1.0) << beyond;
    }
  }
}

// A strictly rising row gives each radius a single angle, which the inverse test above depends on.
TEST(LensTest, EveryRowRisesOverItsFieldOfView) {
  for (int type = 0; type <= 13; ++type) {
    const double half = Lens::getFov(type) / 2.0;
    double previous = Lens::fov2Radius(0.0, type);
    for (double a = 0.25; a <= half; a += 0.25) {
      const double value = Lens::fov2Radius(a, type);
      EXPECT_GT(value, previous) << type << " " << a;
      previous = value;
    }
  }
}

}  // namespace
