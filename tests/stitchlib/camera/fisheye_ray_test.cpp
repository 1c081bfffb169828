// Lens-polynomial inversion (camera models) and the bundle adjustment's
// pixel-to-ray, in double and on Jets against finite differences.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "AutoCalib/FisheyeCoorToRay.h"
#include "AutoCalib/LensInversion.h"
#include "Lens.h"

namespace {

using Jet17 = ceres::Jet<double, 17>;
using vlq::Lens;

constexpr double kDeg = M_PI / 180.0;

std::vector<double> row(int lensType) {
  std::vector<double> c;
  Lens::getCoeff(c, lensType);
  return c;
}

TEST(LensInversionTest, TypeOneAngleComesBackAndTheRimIsTheLimit) {
  const std::vector<double> c = row(1);
  EXPECT_NEAR(vlq::radius2Fov(Lens::fov2Radius(60.0, 1), c.data(), 220.0), 60.0, 1e-9);
  EXPECT_TRUE(std::isnan(vlq::radius2Fov(Lens::fov2Radius(110.0, 1) + 0.01, c.data(), 220.0)));
}

TEST(LensInversionTest, EveryLensTypeRoundTripsInFloatAndDouble) {
  for (int type = 0; type <= 13; ++type) {
    const double fov = Lens::getFov(type);
    const std::vector<double> c = row(type);
    const std::vector<float> cf(c.begin(), c.end());
    for (double theta : {1.0, 30.0, 60.0, fov / 2 - 0.5}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " angle " << theta);
      const double r = Lens::fov2Radius(theta, type);
      EXPECT_NEAR(vlq::radius2Fov(r, c.data(), fov), theta, 1e-3);
      EXPECT_NEAR(vlq::radius2Fov(static_cast<float>(r), cf.data(), static_cast<float>(fov)),
                  theta, 1e-3);
    }
  }
}

// Lower degrees: the cubic searches [0, fov/2]; the quadratic and the linear
// case return their root wherever it lies.
TEST(LensInversionTest, LowerDegreesAndTheirBrackets) {
  struct Case {
    std::vector<double> c;
    double r, fov, angle;  // angle NaN: none
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{-3, 8.75, -6, 1, 0}, 0, 2, 0.5},    // cubic, roots 0.5 1.5 4, [0, 1]
      {{-3, 8.75, -6, 1, 0}, 0, 10, 4},     // candidate 1 first
      {{3, -4, 1, 0, 0}, 0, 2, 3},          // quadratic: 3 although fov/2 = 1
      {{1, 0, 1, 0, 0}, 0, 200, none},      // no real root
      {{0.1, 0.02, 0, 0, 0}, 0.05, 200, -2.5},  // linear, below the range
      {{0.1, 0.02, 0, 0, 0}, 4.1, 200, 200},    // linear, beyond fov/2
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.c[0] << " " << k.c[1] << " r " << k.r);
    const double got = vlq::radius2Fov(k.r, k.c.data(), k.fov);
    const double jetGot = ceres::radius2Fov(k.r, k.c.data(), k.fov);
    if (std::isnan(k.angle)) {
      EXPECT_TRUE(std::isnan(got));
      EXPECT_TRUE(std::isnan(jetGot));
    } else {
      EXPECT_NEAR(got, k.angle, 1e-9);
      EXPECT_NEAR(jetGot, k.angle, 1e-9);
    }
  }
  // The bundle adjustment's form reads a NaN coefficient as zero.
  const double c[5] = {-3, 8.75, -6, 1, std::nan("")};
  EXPECT_NEAR(ceres::radius2Fov(0.0, c, 2.0), 0.5, 1e-9);
}

// A type-1 lens (fov 220) with its circle at (1000, 980), radius 950.
struct Lens1 {
  std::vector<double> coeffs = row(1);
  double intrinsics[3] = {1000.0, 980.0, 950.0};
  double fov = 220.0;

  // The pixel at angle theta (degrees) off the axis, bearing psi (radians).
  void pixelAt(double theta, double psi, double* pixel) const {
    const double h = intrinsics[2] * Lens::fov2Radius(theta, 1) / Lens::fov2Radius(110.0, 1);
    pixel[0] = intrinsics[0] + h * std::cos(psi);
    pixel[1] = intrinsics[1] + h * std::sin(psi);
  }
  void ray(const double* pixel, const double* axisAngle, double* out) const {
    ceres::FisheyeCoorToRay(pixel, coeffs.data(), intrinsics, axisAngle, out, fov);
  }
};

double norm3(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

TEST(FisheyeCoorToRayTest, LensFrameRayHasTheAngleOfThePolynomial) {
  const Lens1 lens;
  const double zero[3] = {0, 0, 0};
  for (double theta : {0.5, 10.0, 45.0, 90.0, 100.0, 109.9}) {
    for (double psi : {0.0, 1.0, 2.5, -2.0}) {
      SCOPED_TRACE(testing::Message() << theta << " " << psi);
      double pixel[2], ray[3];
      lens.pixelAt(theta, psi, pixel);
      lens.ray(pixel, zero, ray);
      EXPECT_NEAR(norm3(ray), 1.0, 1e-12);
      EXPECT_NEAR(std::acos(ray[2]) / kDeg, theta, 1e-6);
      EXPECT_NEAR(std::atan2(ray[1], ray[0]), psi, 1e-9);
    }
  }
}

TEST(FisheyeCoorToRayTest, RotationTurnsTheLensFrameRay) {
  const Lens1 lens;
  const double zero[3] = {0, 0, 0};
  const double axisAngle[3] = {0.3, -1.2, 0.7};
  cv::Matx33d R;
  cv::Rodrigues(cv::Vec3d(axisAngle[0], axisAngle[1], axisAngle[2]), R);
  double pixel[2], local[3], turned[3];
  lens.pixelAt(73.0, 0.8, pixel);
  lens.ray(pixel, zero, local);
  lens.ray(pixel, axisAngle, turned);
  const cv::Vec3d want = R * cv::Vec3d(local[0], local[1], local[2]);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(turned[i], want[i], 1e-12);
  EXPECT_NEAR(norm3(turned), 1.0, 1e-12);
}

TEST(FisheyeCoorToRayTest, OutsideTheCircleIsNanAndTheCentreIsTheAxis) {
  const Lens1 lens;
  const double axisAngle[3] = {0.0, 0.5, 0.0};
  double ray[3];
  const double outside[2] = {1000.0 + 960.0, 980.0};
  lens.ray(outside, axisAngle, ray);
  EXPECT_TRUE(std::isnan(ray[0]) && std::isnan(ray[1]) && std::isnan(ray[2]));

  // A lens with P(0) > 0 (type 9) has no angle for radii below P(0): a
  // pixel next to the centre gets NaN.
  const std::vector<double> type9 = row(9);
  const double intrinsics[3] = {1000.0, 980.0, 950.0};
  const double nearCentre[2] = {1001.0, 980.0};
  ceres::FisheyeCoorToRay(nearCentre, type9.data(), intrinsics, axisAngle, ray, 210.0);
  EXPECT_TRUE(std::isnan(ray[2]));

  const double centre[2] = {1000.0, 980.0};
  lens.ray(centre, axisAngle, ray);
  EXPECT_NEAR(ray[0], std::sin(0.5), 1e-15);
  EXPECT_NEAR(ray[1], 0.0, 1e-15);
  EXPECT_NEAR(ray[2], std::cos(0.5), 1e-15);
}

// Parameters: pixel (2), coefficients (5), intrinsics (3), axis-angle (3),
// field of view (1); derivative slot i belongs to parameter i.
constexpr int kParams = 14;

template <typename T>
void rayOf(const T* p, T* ray) {
  ceres::FisheyeCoorToRay(p, p + 2, p + 7, p + 10, ray, p[13]);
}

std::vector<double> parameters(const double* pixel, const double* axisAngle) {
  const Lens1 lens;
  std::vector<double> p = {pixel[0], pixel[1]};
  p.insert(p.end(), lens.coeffs.begin(), lens.coeffs.end());
  p.insert(p.end(), lens.intrinsics, lens.intrinsics + 3);
  p.insert(p.end(), axisAngle, axisAngle + 3);
  p.push_back(lens.fov);
  return p;
}

// Each derivative against a central difference with a step relative to its
// parameter (the coefficients span 1e-2 to 1e-9): 1e-4 of it sits between the
// closed form's rounding noise and the difference's truncation error.
void expectJetMatchesDifferences(const std::vector<double>& p) {
  std::vector<Jet17> jp;
  for (int i = 0; i < kParams; ++i) jp.push_back(Jet17(p[i], i));
  Jet17 jray[3];
  rayOf(jp.data(), jray);
  double plain[3];
  rayOf(p.data(), plain);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(jray[j].a, plain[j], 1e-15);

  for (int i = 0; i < kParams; ++i) {
    const double step = p[i] != 0.0 ? 1e-4 * std::abs(p[i]) : 1e-6;
    std::vector<double> up = p, down = p;
    up[i] += step;
    down[i] -= step;
    double rayUp[3], rayDown[3];
    rayOf(up.data(), rayUp);
    rayOf(down.data(), rayDown);
    for (int j = 0; j < 3; ++j) {
      const double difference = (rayUp[j] - rayDown[j]) / (2 * step);
      const double jet = jray[j].v[i];
      EXPECT_NEAR(jet, difference, 1e-5 * std::max(std::abs(jet), std::abs(difference)) + 1e-9)
          << "ray " << j << " parameter " << i;
    }
  }
}

TEST(FisheyeCoorToRayTest, JetDerivativesMatchFiniteDifferences) {
  const Lens1 lens;
  const double axisAngle[3] = {0.2, -0.9, 0.4};
  for (double theta : {5.0, 47.0, 95.0}) {
    SCOPED_TRACE(theta);
    double pixel[2];
    lens.pixelAt(theta, 2.2, pixel);
    expectJetMatchesDifferences(parameters(pixel, axisAngle));
  }
  // The zero rotation takes the first-order rotation form.
  const double none[3] = {0, 0, 0};
  double pixel[2];
  lens.pixelAt(60.0, -0.6, pixel);
  expectJetMatchesDifferences(parameters(pixel, none));
}

// At the centre the direction is the constant axis: only the rotation moves
// the ray; beyond the circle everything is NaN with zero derivatives.
TEST(FisheyeCoorToRayTest, CentreAndOutsideDerivatives) {
  const double axisAngle[3] = {0.2, -0.9, 0.4};
  const double centre[2] = {1000.0, 980.0};
  const std::vector<double> p = parameters(centre, axisAngle);
  std::vector<Jet17> jp;
  for (int i = 0; i < kParams; ++i) jp.push_back(Jet17(p[i], i));
  Jet17 ray[3];
  rayOf(jp.data(), ray);
  for (int j = 0; j < 3; ++j) {
    EXPECT_TRUE(ray[j].v.allFinite());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ray[j].v[i], 0.0) << j << " " << i;
    EXPECT_EQ(ray[j].v[13], 0.0);
  }
  EXPECT_GT(ray[0].v.segment(10, 3).norm(), 0.1);

  jp[0] = Jet17(1000.0 + 960.0, 0);
  rayOf(jp.data(), ray);
  EXPECT_TRUE(std::isnan(ray[2].a));
}

// The two-lens problem's 22-slot Jets give the same values.
TEST(FisheyeCoorToRayTest, TwentyTwoSlotJetsAgreeWithDouble) {
  using Jet22 = ceres::Jet<double, 22>;
  const Lens1 lens;
  const double axisAngle[3] = {0.2, -0.9, 0.4};
  double pixel[2];
  lens.pixelAt(81.0, 0.4, pixel);
  const std::vector<double> p = parameters(pixel, axisAngle);
  std::vector<Jet22> jp;
  for (int i = 0; i < kParams; ++i) jp.push_back(Jet22(p[i], i + 8));
  Jet22 jray[3];
  double ray[3];
  rayOf(jp.data(), jray);
  rayOf(p.data(), ray);
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(jray[j].a, ray[j], 1e-15);
    EXPECT_TRUE(jray[j].v.allFinite());
  }
}

}  // namespace
