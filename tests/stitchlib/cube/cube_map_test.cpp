// Cube-face and planar lookup maps and the lens weights on cube faces,
// checked against directions and lens projections worked out here.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Dewarp.h"
#include "FisheyeRenderer.h"
#include "Lens.h"
#include "SyntheticScene.h"
#include "Transform.h"

namespace {

using vlq::CUBETYPE;
using vlq::Dewarp;
using vlq::MAPTYPE;
using vlq::MAPTYPE_NORMALIZED;
using vlq::MAPTYPE_PIXEL;

using Vec = std::array<double, 3>;
using Mat3 = std::array<double, 9>;

std::unique_ptr<float[]> own(float* p) { return std::unique_ptr<float[]>(p); }

constexpr double kDeg = M_PI / 180.0;

// Face pixel (row i, column j) of an n x n face: u rises to the right, v to
// the top; +y, -y, +z, -z, -x, +x in order, upright seen from inside except
// the top (+x at its top row) and bottom (-x at its top row).
Vec faceDirection(int face, int n, int i, int j) {
  const double u = (2.0 * j - n) / n, v = (n - 2.0 * i) / n;
  switch (face) {
    case 0:
      return {u, 1, v};
    case 1:
      return {-u, -1, v};
    case 2:
      return {v, u, 1};
    case 3:
      return {-v, u, -1};
    case 4:
      return {-1, u, v};
    default:
      return {1, -u, v};
  }
}

Vec normalised(const Vec& d) {
  const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  return {d[0] / len, d[1] / len, d[2] / len};
}

Vec rotated(const Mat3& m, const Vec& d) {
  return {m[0] * d[0] + m[1] * d[1] + m[2] * d[2], m[3] * d[0] + m[4] * d[1] + m[5] * d[2],
          m[6] * d[0] + m[7] * d[1] + m[8] * d[2]};
}

Mat3 product(const Mat3& a, const Mat3& b) {
  Mat3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[3 * i + j] += a[3 * i + k] * b[3 * k + j];
  return c;
}

Mat3 aboutX(double deg) {
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return {1, 0, 0, 0, c, -s, 0, s, c};
}
Mat3 aboutY(double deg) {
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return {c, 0, s, 0, 1, 0, -s, 0, c};
}
Mat3 aboutZ(double deg) {
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return {c, -s, 0, s, c, 0, 0, 0, 1};
}

std::array<float, 9> toFloat(const Mat3& m) {
  std::array<float, 9> f;
  for (int i = 0; i < 9; ++i) f[i] = static_cast<float>(m[i]);
  return f;
}

// Angle in degrees between two directions.
double angleBetween(const Vec& a, const Vec& b) {
  const Vec na = normalised(a), nb = normalised(b);
  const Vec cross = {na[1] * nb[2] - na[2] * nb[1], na[2] * nb[0] - na[0] * nb[2],
                     na[0] * nb[1] - na[1] * nb[0]};
  const double s = std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
  const double c = na[0] * nb[0] + na[1] * nb[1] + na[2] * nb[2];
  return std::atan2(s, c) / kDeg;
}

// Direction of a panorama pixel position: column x is longitude 360 - 360 x / W,
// row y the polar angle 180 y / H.
Vec panoramaDirection(double x, double y, int w, int h) {
  const double theta = y * M_PI / h, phi = 2 * M_PI - x * 2 * M_PI / w;
  return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

// The fisheye position a lens record sees in direction d, in double precision:
// v = R d, off-axis angle and azimuth, lens polynomial, scaled to the input.
struct Seen {
  bool covered;
  double x, y, thetaLens;
};
Seen lensProjection(const vlq::_LenParam& lens, const Mat3& r, const Vec& d, int inW, int inH) {
  const Vec v = normalised(rotated(r, d));
  const double thetaLens = std::acos(v[2]) / kDeg;
  if (thetaLens > lens.fov / 2.0) return {false, 0, 0, thetaLens};
  const double alpha = std::atan2(v[1], v[0]);
  const double rho = vlq::Lens::fov2Radius(thetaLens, lens.lensType) * lens.radius /
                     vlq::Lens::fov2Radius(lens.fov / 2.0, lens.lensType);
  return {true, (std::cos(alpha) * rho + lens.cx) * inW / lens.width,
          (std::sin(alpha) * rho + lens.cy) * inH / lens.height, thetaLens};
}

// Lens rotation Ry(pitch + 90) Rz(yaw) Rx(roll).
Mat3 lensRotation(const vlq::_Euler& e) {
  return product(product(aboutY(e.pitch + 90.0), aboutZ(e.yaw)), aboutX(e.roll));
}

constexpr int kFish = 720;
constexpr float kRadius = 352.0f;
constexpr int kLensType = 10;

std::vector<int> fishSizes() { return std::vector<int>(6, kFish); }

TEST(PanoramaToFace, FaceCentresLandWhereTheConventionSays) {
  const int w = 2048, h = 1024, n = 256;
  auto face4 = own(Dewarp::getMapCube(w, h, n, vlq::CUBE_NEG_X, MAPTYPE_PIXEL, nullptr));
  const float* centre = face4.get() + (static_cast<size_t>(n / 2) * n + n / 2) * 2;
  EXPECT_NEAR(centre[0], w / 2.0, 1e-3);
  EXPECT_NEAR(centre[1], h / 2.0, 1e-3);

  auto face2 = own(Dewarp::getMapCube(w, h, n, vlq::CUBE_POS_Z, MAPTYPE_PIXEL, nullptr));
  EXPECT_NEAR(face2[(static_cast<size_t>(n / 2) * n + n / 2) * 2 + 1], 0.0, 1e-3);

  // A face outside 0..5 leaves the map zero.
  auto none = own(Dewarp::getMapCube(w, h, n, CUBETYPE(6), MAPTYPE_PIXEL, nullptr));
  EXPECT_TRUE(std::all_of(none.get(), none.get() + n * n * 2, [](float v) { return v == 0.0f; }));
}

TEST(PanoramaToFace, EveryPixelShowsTheTurnedDirection) {
  const int w = 2048, h = 1024, n = 64;
  float t[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Dewarp::rotYaw(30.0f, t);
  const Mat3 turn = aboutZ(30.0);
  for (int face = 0; face < 6; ++face) {
    SCOPED_TRACE("face " + std::to_string(face));
    auto map = own(Dewarp::getMapCube(w, h, n, CUBETYPE(face), MAPTYPE_PIXEL, t));
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const Vec expected = rotated(turn, normalised(faceDirection(face, n, i, j)));
        const float* pair = map.get() + (static_cast<size_t>(i) * n + j) * 2;
        if (expected[2] < -1.0 + 1e-12) {
          // Straight down: the row is taken modulo the height, so row 0.
          EXPECT_NEAR(pair[1], 0.0, 1e-3);
          continue;
        }
        worst = std::max(worst, angleBetween(panoramaDirection(pair[0], pair[1], w, h), expected));
      }
    }
    EXPECT_LT(worst, 0.01);
  }
}

// The -x face through R: the same directions as face 4 turned by R (MAPTYPE 0),
// a grid over both edges for MAPTYPE 1.
TEST(PanoramaToFace, NegativeXFaceFormFollowsItsGrid) {
  const int w = 1024, h = 512, n = 33;
  const Mat3 r = product(aboutZ(-40.0), aboutY(15.0));
  const auto rf = toFloat(r);
  for (MAPTYPE type : {MAPTYPE_PIXEL, MAPTYPE_NORMALIZED}) {
    auto map = own(Dewarp::getMapCube(w, h, n, rf.data(), type));
    const double c = type == MAPTYPE_NORMALIZED ? n - 1 : n;
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const Vec d = rotated(r, {-1.0, (2.0 * j - c) / c, (c - 2.0 * i) / c});
        const float* pair = map.get() + (static_cast<size_t>(i) * n + j) * 2;
        worst = std::max(worst, angleBetween(panoramaDirection(pair[0], pair[1], w, h), d));
      }
    }
    EXPECT_LT(worst, 0.02) << "MAPTYPE " << type;
  }
}

// Face 4 seen through lens 0's cube map and through the panorama's face map
// show the same scene.
TEST(LensToFace, AgreesWithThePanoramaFace) {
  const cv::Mat scene = halvo_test::makeSyntheticScene(1440, 720);
  const std::string offset = halvo_test::ringOffset(6, kFish, kFish, kRadius, kLensType);
  const std::vector<cv::Mat> fisheyes = halvo_test::renderFisheyes(scene, offset);
  ASSERT_EQ(fisheyes.size(), 6u);

  const int n = 256;
  Dewarp dewarp;
  dewarp.setOffset(offset);
  dewarp.init(fishSizes(), fishSizes(), n, n, 0);
  const float* lensMap = dewarp.getCubeMap(0, vlq::CUBE_NEG_X, MAPTYPE_PIXEL, 0);
  ASSERT_NE(lensMap, nullptr);
  cv::Mat fromLens(n, n, CV_8UC3);
  Dewarp::getImage(fisheyes[0].data, fromLens.data, lensMap, kFish, kFish, n, n, 3, MAPTYPE_PIXEL);

  auto panoMap =
      own(Dewarp::getMapCube(scene.cols, scene.rows, n, vlq::CUBE_NEG_X, MAPTYPE_PIXEL, nullptr));
  cv::Mat fromScene(n, n, CV_8UC3);
  vlq::Transform::getImage(scene.data, fromScene.data, panoMap.get(), scene.cols, scene.rows, n, n,
                           3, MAPTYPE_PIXEL);

  cv::Mat seen(n, n, CV_8U);
  for (int p = 0; p < n * n; ++p) seen.data[p] = lensMap[2 * p] != 0 || lensMap[2 * p + 1] != 0;
  ASSERT_GT(cv::countNonZero(seen), n * n * 9 / 10);
  cv::Mat diff;
  cv::absdiff(fromLens, fromScene, diff);
  diff.setTo(cv::Scalar::all(0), seen == 0);
  const double mse = cv::norm(diff, cv::NORM_L2SQR) / (3.0 * cv::countNonZero(seen));
  const double psnr = 10.0 * std::log10(255.0 * 255.0 / mse);
  RecordProperty("psnr", std::to_string(psnr));
  EXPECT_GE(psnr, 30.0);

  // +x lies behind lens 0.
  const float* behind = dewarp.getCubeMap(0, vlq::CUBE_POS_X, MAPTYPE_PIXEL, 0);
  EXPECT_TRUE(std::all_of(behind, behind + n * n * 2, [](float v) { return v == 0.0f; }));
}

// Lens maps of a tilted lens on every face against the projection worked out
// here; perLens turns lens k by -60 k degrees.
TEST(LensToFace, MatchesTheLensProjectionOnEveryFace) {
  const std::string offset = halvo_test::ringOffset(6, kFish, kFish, kRadius, kLensType);
  const int n = 48;
  Dewarp dewarp;
  dewarp.setOffset(offset);
  dewarp.init(fishSizes(), fishSizes(), n, n, 0);
  const int lens = 2;
  const vlq::_LenParam& rec = dewarp.lensParams()[lens];
  const Mat3 r = product(lensRotation(dewarp.eulers()[lens]), aboutZ(-120.0));
  int covered = 0;
  for (int face = 0; face < 6; ++face) {
    const float* map = dewarp.getCubeMap(lens, CUBETYPE(face), MAPTYPE_PIXEL, 1);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const Seen s = lensProjection(rec, r, faceDirection(face, n, i, j), kFish, kFish);
        const float* pair = map + (static_cast<size_t>(i) * n + j) * 2;
        // Points right at the rim may fall either way in single precision.
        if (std::fabs(s.thetaLens - rec.fov / 2.0) < 0.01) continue;
        if (s.covered) {
          ++covered;
          EXPECT_NEAR(pair[0], s.x, 0.1) << face << " " << i << " " << j;
          EXPECT_NEAR(pair[1], s.y, 0.1) << face << " " << i << " " << j;
        } else if (!s.covered) {
          EXPECT_EQ(pair[0], 0.0f);
          EXPECT_EQ(pair[1], 0.0f);
        }
      }
    }
  }
  EXPECT_GT(covered, n * n);

  // MAPTYPE 1 divides by the input size.
  const float* pixels = dewarp.getCubeMap(lens, vlq::CUBE_NEG_Y, MAPTYPE_PIXEL, 1);
  const float* normal = dewarp.getCubeMap(lens, vlq::CUBE_NEG_Y, MAPTYPE_NORMALIZED, 1);
  for (int p = 0; p < n * n * 2; ++p) EXPECT_FLOAT_EQ(normal[p], pixels[p] / kFish);

  // The form with T is the form with a yaw offset when T is that turn.
  float t[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Dewarp::rotYaw(-120.0f, t);
  const float* withT = dewarp.getCubeMap(lens, vlq::CUBE_NEG_Y, t, MAPTYPE_PIXEL);
  for (int p = 0; p < n * n * 2; ++p) EXPECT_NEAR(withT[p], pixels[p], 1e-3);
}

// The planar view against a pinhole camera looking along -x of T's frame.
TEST(LensToPlane, MatchesAPinholeView) {
  const std::string offset = halvo_test::ringOffset(6, kFish, kFish, kRadius, kLensType);
  Dewarp dewarp;
  dewarp.setOffset(offset);
  const vlq::_LenParam& rec = dewarp.lensParams()[1];
  const vlq::_Euler& euler = dewarp.eulers()[1];
  const Mat3 t = product(aboutZ(-50.0), aboutY(10.0));
  const auto tf = toFloat(t);
  const Mat3 r = product(product(lensRotation(euler), aboutZ(-10.0)), t);
  struct Case {
    int width, height;
    float fov;
    MAPTYPE type;
  };
  for (const Case& c : {Case{160, 90, 90.0f, MAPTYPE_PIXEL}, Case{120, 120, 120.0f, MAPTYPE_PIXEL},
                        Case{101, 61, 90.0f, MAPTYPE_NORMALIZED}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto map = own(Dewarp::getMapRect(rec, euler, kFish, kFish, c.width, c.height, c.fov, tf.data(),
                                      -10.0f, c.type));
    // Pinhole with square pixels, principal point in the middle of the grid
    // and the plane's half width fov / 90 (90 degrees wide at fov 90).
    const int m = c.type == MAPTYPE_NORMALIZED ? 1 : 0;
    const double cx = (c.width - m) / 2.0, cy = (c.height - m) / 2.0;
    const double focal = cx * 90.0 / c.fov;
    for (int i = 0; i < c.height; ++i) {
      for (int k = 0; k < c.width; ++k) {
        const Vec d = {-1.0, (k - cx) / focal, (cy - i) / focal};
        Seen s = lensProjection(rec, r, d, kFish, kFish);
        ASSERT_TRUE(s.covered);
        if (c.type == MAPTYPE_NORMALIZED) {
          s.x /= kFish - 1;
          s.y /= kFish - 1;
        }
        const float* pair = map.get() + (static_cast<size_t>(i) * c.width + k) * 2;
        const double tolerance = c.type == MAPTYPE_NORMALIZED ? 2e-4 : 0.1;
        ASSERT_NEAR(pair[0], s.x, tolerance) << i << " " << k;
        ASSERT_NEAR(pair[1], s.y, tolerance) << i << " " << k;
      }
    }
  }
}

// fov 90 on an n x n view is face 4 of the cube; at width 1000 the view spans
// u from -1 to 0.998 (MAPTYPE 0) or to exactly 1 (MAPTYPE 1).
TEST(LensToPlane, NinetyDegreesIsTheNegativeXFace) {
  const std::string offset = halvo_test::ringOffset(6, kFish, kFish, kRadius, kLensType);
  const int n = 200;
  Dewarp dewarp;
  dewarp.setOffset(offset);
  dewarp.init(fishSizes(), fishSizes(), n, n, 0);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto rect = own(Dewarp::getMapRect(dewarp.lensParams()[0], dewarp.eulers()[0], kFish, kFish, n, n,
                                     90.0f, identity, 0.0f, MAPTYPE_PIXEL));
  const float* cube = dewarp.getCubeMap(0, vlq::CUBE_NEG_X, MAPTYPE_PIXEL, 0);
  double worst = 0.0;
  for (int p = 0; p < n * n * 2; ++p) worst = std::max(worst, std::fabs(double(rect[p]) - cube[p]));
  EXPECT_LT(worst, 1e-3);

  // The lens -> -x face form is the same plane on the same grid, for both
  // kinds of map.
  float yaw20[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Dewarp::rotYaw(20.0f, yaw20);
  for (MAPTYPE type : {MAPTYPE_PIXEL, MAPTYPE_NORMALIZED}) {
    auto face = own(Dewarp::getMapCube(dewarp.lensParams()[1], dewarp.eulers()[1], kFish, kFish, n,
                                       yaw20, -60.0f, type));
    auto plane = own(Dewarp::getMapRect(dewarp.lensParams()[1], dewarp.eulers()[1], kFish, kFish, n,
                                        n, 90.0f, yaw20, -60.0f, type));
    EXPECT_TRUE(std::equal(face.get(), face.get() + n * n * 2, plane.get())) << "MAPTYPE " << type;
  }

  const vlq::_LenParam& rec = dewarp.lensParams()[0];
  const Mat3 r = lensRotation(dewarp.eulers()[0]);
  for (MAPTYPE type : {MAPTYPE_PIXEL, MAPTYPE_NORMALIZED}) {
    const int width = 1000, height = 3;
    auto map = own(Dewarp::getMapRect(rec, dewarp.eulers()[0], kFish, kFish, width, height, 90.0f,
                                      identity, 0.0f, type));
    const double last = type == MAPTYPE_NORMALIZED ? 1.0 : 0.998;
    const double scale = type == MAPTYPE_NORMALIZED ? kFish - 1 : 1;
    const double v = type == MAPTYPE_NORMALIZED ? 2.0 / 999.0 : 3.0 / 1000.0;  // row 0
    for (auto [column, u] : {std::pair<int, double>{0, -1.0}, {width - 1, last}}) {
      const Seen s = lensProjection(rec, r, {-1.0, u, v}, kFish, kFish);
      const float* pair = map.get() + column * 2;
      EXPECT_NEAR(pair[0] * scale, s.x, 0.1) << "MAPTYPE " << type << " column " << column;
      EXPECT_NEAR(pair[1] * scale, s.y, 0.1) << "MAPTYPE " << type << " column " << column;
    }
  }
}

// Two circles in one 3840-wide calibration image, sampled from a 1920-wide
// input: the circles are told apart at cx = 1920 but bounded at x = 960.
TEST(TwoCircles, SplitByCalibrationWidthBoundedByInputWidth) {
  auto record = [](float cx) {
    vlq::_LenParam p{};
    p.fov = static_cast<float>(vlq::Lens::getFov(kLensType));
    p.cx = cx;
    p.cy = 960.0f;
    p.radius = 600.0f;
    p.width = 3840;
    p.height = 1920;
    p.lensType = kLensType;
    p.circlesPerImage = 2;
    return p;
  };
  const vlq::_Euler euler{0.0f, 0.0f, 0.0f};
  const int n = 128, inW = 1920, inH = 960;
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Circle centres at 950 and 975 in the input: each reaches past 960.
  for (float cx : {1900.0f, 1950.0f}) {
    const vlq::_LenParam lens = record(cx);
    auto cube =
        own(Dewarp::getCubeMap(lens, euler, inW, inH, n, vlq::CUBE_NEG_X, 0.0f, MAPTYPE_PIXEL));
    auto rect =
        own(Dewarp::getMapRect(lens, euler, inW, inH, n, n, 120.0f, identity, 0.0f, MAPTYPE_PIXEL));
    for (const float* map : {cube.get(), rect.get()}) {
      float lo = 1e9f, hi = -1e9f;
      int stored = 0;
      for (int p = 0; p < n * n; ++p) {
        if (map[2 * p] == 0.0f && map[2 * p + 1] == 0.0f) continue;
        ++stored;
        lo = std::min(lo, map[2 * p]);
        hi = std::max(hi, map[2 * p]);
      }
      ASSERT_GT(stored, 0) << "cx " << cx;
      if (cx < 1920.0f) {
        EXPECT_LT(hi, 960.0f);
        EXPECT_GT(hi, 950.0f);
      } else {
        EXPECT_GE(lo, 960.0f);
        EXPECT_LT(lo, 975.0f);
      }
    }
  }
}

// Six lenses' weights on every face add up to 1.
TEST(CubeAlpha, SixLensesShareEveryFacePixel) {
  const int n = 64;
  Dewarp dewarp;
  dewarp.setOffset(halvo_test::ringOffset(6, kFish, kFish, kRadius, kLensType));
  dewarp.init(fishSizes(), fishSizes(), n, n, 0);
  enum Kind { kMode0, kLeft, kRight, kMode1 };
  for (Kind kind : {kMode0, kLeft, kRight, kMode1}) {
    for (int face = 0; face < 6; ++face) {
      std::vector<double> sum(n * n, 0.0);
      for (int lens = 0; lens < 6; ++lens) {
        const CUBETYPE f = CUBETYPE(face);
        const float* a = kind == kMode0   ? dewarp.getCubeAlpha(lens, f, 0, MAPTYPE_PIXEL)
                         : kind == kLeft  ? dewarp.getCubeAlphaLeft(lens, f, MAPTYPE_PIXEL)
                         : kind == kRight ? dewarp.getCubeAlphaRight(lens, f, MAPTYPE_PIXEL)
                                          : dewarp.getCubeAlpha(lens, f, 1, MAPTYPE_PIXEL);
        for (int p = 0; p < n * n; ++p) {
          ASSERT_GE(a[p], 0.0f);
          ASSERT_LE(a[p], 1.0f);
          if (kind == kMode1 && lens % 2 == 1) ASSERT_EQ(a[p], 0.0f);
          sum[p] += a[p];
        }
      }
      for (int p = 0; p < n * n; ++p) {
        ASSERT_NEAR(sum[p], 1.0, 1e-5) << "kind " << kind << " face " << face << " pixel " << p;
      }
    }
  }
}

// On face 4 lens 0's azimuth runs from 225 (left edge) through 180 (centre)
// to 135 (right edge): the Right weight (sector 120..180) is 0, 0.5, 1.
TEST(CubeAlpha, RightWeightOfLensZeroAcrossTheNegativeXFace) {
  const int n = 64;
  Dewarp dewarp;
  dewarp.setOffset(halvo_test::ringOffset(6, kFish, kFish, kRadius, kLensType));
  dewarp.init(fishSizes(), fishSizes(), n, n, 0);
  const float* a = dewarp.getCubeAlphaRight(0, vlq::CUBE_NEG_X, MAPTYPE_PIXEL);
  // |u| above tan(5 degrees) leaves the ramp.
  const int ramp = static_cast<int>(std::ceil(std::tan(5.0 * kDeg) * n / 2.0));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const float v = a[i * n + j];
      if (j < n / 2 - ramp) EXPECT_EQ(v, 0.0f) << i << " " << j;
      if (j > n / 2 + ramp) EXPECT_EQ(v, 1.0f) << i << " " << j;
      if (j == n / 2) EXPECT_NEAR(v, 0.5f, 1e-5);
    }
  }
  // The Left weight of lens 0 is the other half: sector 180..240.
  const float* left = dewarp.getCubeAlphaLeft(0, vlq::CUBE_NEG_X, MAPTYPE_PIXEL);
  EXPECT_EQ(left[n / 2 * n + 0], 1.0f);
  EXPECT_EQ(left[n / 2 * n + n - 1], 0.0f);

  // A face outside 0..5 reads azimuth 0 everywhere: lens 3's sector.
  const float* lens3 = dewarp.getCubeAlpha(3, CUBETYPE(9), 0, MAPTYPE_PIXEL);
  const float* lens0 = dewarp.getCubeAlpha(0, CUBETYPE(9), 0, MAPTYPE_PIXEL);
  for (int p = 0; p < n * n; ++p) {
    ASSERT_EQ(lens3[p], 1.0f);
    ASSERT_EQ(lens0[p], 0.0f);
  }
}

TEST(MemberCubeGetters, EmptySizesGiveNoBuffer) {
  Dewarp dewarp;
  dewarp.setOffset(halvo_test::ringOffset(6, kFish, kFish, kRadius, kLensType));
  dewarp.init(fishSizes(), fishSizes(), 0, 0, 0);
  EXPECT_EQ(dewarp.getCubeMap(0, vlq::CUBE_NEG_X, MAPTYPE_PIXEL, 0), nullptr);
  EXPECT_EQ(dewarp.getCubeMap(0, vlq::CUBE_NEG_X, nullptr, MAPTYPE_PIXEL), nullptr);
  EXPECT_EQ(dewarp.getCubeAlpha(0, vlq::CUBE_NEG_X, 0, MAPTYPE_PIXEL), nullptr);
  EXPECT_EQ(dewarp.getCubeAlphaLeft(0, vlq::CUBE_NEG_X, MAPTYPE_PIXEL), nullptr);
  EXPECT_EQ(dewarp.getCubeAlphaRight(0, vlq::CUBE_NEG_X, MAPTYPE_PIXEL), nullptr);
  const vlq::_LenParam& rec = dewarp.lensParams()[0];
  const vlq::_Euler& euler = dewarp.eulers()[0];
  EXPECT_EQ(Dewarp::getMapRect(rec, euler, kFish, kFish, 0, 10, 90.0f, nullptr, 0, MAPTYPE_PIXEL),
            nullptr);
  EXPECT_EQ(Dewarp::getMapCube(rec, euler, kFish, kFish, -1, nullptr, 0, MAPTYPE_PIXEL), nullptr);
  EXPECT_EQ(Dewarp::getMapCube(100, 50, 0, vlq::CUBE_NEG_X, MAPTYPE_PIXEL, nullptr), nullptr);
  EXPECT_EQ(Dewarp::getCubeMap(rec, euler, kFish, kFish, 0, vlq::CUBE_NEG_X, 0.0f, MAPTYPE_PIXEL),
            nullptr);
}

TEST(MemberCubeGettersDeathTest, LensOutsideTheRecordsIsAFailedCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](int lens, bool withT) {
    Dewarp dewarp;
    dewarp.setOffset(halvo_test::ringOffset(6, kFish, kFish, kRadius, kLensType));
    dewarp.init(fishSizes(), fishSizes(), 16, 16, 0);
    if (withT) {
      dewarp.getCubeMap(lens, vlq::CUBE_NEG_X, nullptr, MAPTYPE_PIXEL);
    } else {
      dewarp.getCubeMap(lens, vlq::CUBE_NEG_X, MAPTYPE_PIXEL, 0);
    }
  };
  // The check's line goes to standard output, which death tests do not see.
  EXPECT_EXIT(run(6, false), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(run(-1, true), ::testing::ExitedWithCode(1), "");
}

}  // namespace
