#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Dewarp.h"
#include "Lens.h"

namespace {

using vlq::Dewarp;
using vlq::MAPTYPE_NORMALIZED;
using vlq::MAPTYPE_PIXEL;

constexpr int kLensType = 10;
constexpr int kOutW = 360;
constexpr int kOutH = 180;

std::unique_ptr<float[]> own(float* p) { return std::unique_ptr<float[]>(p); }

void identity(float* m) {
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(id, id + 9, m);
}

// The position a lens with the string's yaw, pitch and roll and the map's yaw
// offset delta sees at output (row, col), derived by hand: the lens turns a
// panorama direction p into v = Ry(pitch + 90) Rz(yaw) Rx(roll) Rz(delta) p;
// (0, 0) beyond half the field of view.
struct Expected {
  bool covered;
  double x, y, thetaLens;
};
struct Angles {
  double yaw, pitch, roll;
};
Expected handMadeLookup(int row, int col, Angles lens, double deltaDeg, double cx, double cy,
                        double radius, double scale) {
  const double theta = row * M_PI / kOutH;
  const double phi = 2 * M_PI - col * 2 * M_PI / kOutW;
  double x = std::sin(theta) * std::cos(phi);
  double y = std::sin(theta) * std::sin(phi);
  double z = std::cos(theta);
  auto aboutZ = [&](double deg) {
    const double a = deg * M_PI / 180.0, nx = std::cos(a) * x - std::sin(a) * y;
    y = std::sin(a) * x + std::cos(a) * y;
    x = nx;
  };
  auto aboutX = [&](double deg) {
    const double a = deg * M_PI / 180.0, ny = std::cos(a) * y - std::sin(a) * z;
    z = std::sin(a) * y + std::cos(a) * z;
    y = ny;
  };
  auto aboutY = [&](double deg) {
    const double a = deg * M_PI / 180.0, nx = std::cos(a) * x + std::sin(a) * z;
    z = -std::sin(a) * x + std::cos(a) * z;
    x = nx;
  };
  aboutZ(deltaDeg);
  aboutX(lens.roll);
  aboutZ(lens.yaw);
  aboutY(lens.pitch + 90.0);
  const double thetaLens = std::acos(std::clamp(z, -1.0, 1.0)) * 180.0 / M_PI;
  const double half = vlq::Lens::getFov(kLensType) / 2.0;
  if (thetaLens > half) return {false, 0, 0, thetaLens};
  const double rho = vlq::Lens::fov2Radius(thetaLens, kLensType) * radius /
                     vlq::Lens::fov2Radius(half, kLensType);
  const double alpha = std::atan2(y, x);
  return {true, (std::cos(alpha) * rho + cx) * scale, (std::sin(alpha) * rho + cy) * scale,
          thetaLens};
}

// One type-10 lens looking along -x, its circle measured in a 1000 x 1000
// image and sampled from a 2000 x 2000 one.
class LensMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dewarp.setOffset("1_480.000_500.000_500.000_0.000_0.000_0.000_1000_1000_10_1");
    dewarp.init({2000}, {2000}, kOutW, kOutH, 0);
  }
  Dewarp dewarp;
};

TEST_F(LensMapTest, RecordsComeFromTheString) {
  ASSERT_EQ(dewarp.lensParams().size(), 1u);
  const vlq::_LenParam& p = dewarp.lensParams()[0];
  EXPECT_EQ(p.fov, 200.3f);
  EXPECT_EQ(p.cx, 500.0f);
  EXPECT_EQ(p.radius, 480.0f);
  EXPECT_EQ(p.width, 1000);
  EXPECT_EQ(p.lensType, 10);
  EXPECT_EQ(p.panoWidth, 2048);
  EXPECT_EQ(p.panoHeight, 1024);
  EXPECT_EQ(p.circlesPerImage, 1);
}

TEST_F(LensMapTest, PanoramaCentreMapsToTheScaledCircleCentre) {
  const float* map = dewarp.getMap(0, MAPTYPE_PIXEL, 0, 0.0f);
  const size_t centre = (static_cast<size_t>(kOutH / 2) * kOutW + kOutW / 2) * 2;
  EXPECT_NEAR(map[centre], 1000.0, 1e-3);
  EXPECT_NEAR(map[centre + 1], 1000.0, 1e-3);

  float r[9];
  Dewarp::lensRotation({0, 0, 0}, r);
  auto exact = own(Dewarp::getMap(500, 500, 480, 1000, 1000, 2000, 2000, kOutW, kOutH, kLensType,
                                  r, 0, 0, 0, 0, 0, 0, MAPTYPE_PIXEL));
  EXPECT_NEAR(exact[centre], 1000.0, 1e-3);
  EXPECT_NEAR(exact[centre + 1], 1000.0, 1e-3);
}

// Both forms against the hand-made lookup, for a level lens and a tilted one
// and several yaw offsets: inside the field of view within a small fraction of
// a pixel, beyond it (0, 0).
TEST(LensMapLookupTest, MapsAgreeWithAnIndependentComputation) {
  for (const Angles lens : {Angles{0, 0, 0}, Angles{20, 10, 5}}) {
    Dewarp dewarp;
    char offset[128];
    std::snprintf(offset, sizeof(offset), "1_480.000_500.000_500.000_%.3f_%.3f_%.3f_1000_1000_10_1",
                  lens.yaw, lens.pitch, lens.roll);
    dewarp.setOffset(offset);
    dewarp.init({2000}, {2000}, kOutW, kOutH, 0);
    for (float delta : {0.0f, 60.0f, -150.0f}) {
      SCOPED_TRACE(std::string(offset) + " delta " + std::to_string(delta));
      const float* perLens = dewarp.getMap(0, MAPTYPE_PIXEL, 0, delta);
      float r[9];
      Dewarp::lensRotation({static_cast<float>(lens.roll), static_cast<float>(lens.pitch),
                            static_cast<float>(lens.yaw)},
                           r);
      Dewarp::rotYaw(delta, r);
      auto exact = own(Dewarp::getMap(500, 500, 480, 1000, 1000, 2000, 2000, kOutW, kOutH,
                                      kLensType, r, 0, 0, 0, 0, 0, 0, MAPTYPE_PIXEL));
      const double half = vlq::Lens::getFov(kLensType) / 2.0;
      int covered = 0, uncovered = 0;
      for (int row = 0; row < kOutH; row += 3) {
        for (int col = 0; col < kOutW; col += 5) {
          const Expected e = handMadeLookup(row, col, lens, delta, 500, 500, 480, 2.0);
          const size_t k = (static_cast<size_t>(row) * kOutW + col) * 2;
          if (std::abs(e.thetaLens - half) < 0.01) continue;  // too close to call
          if (e.covered) {
            ++covered;
            EXPECT_NEAR(perLens[k], e.x, 0.02) << row << "," << col;
            EXPECT_NEAR(perLens[k + 1], e.y, 0.02) << row << "," << col;
            EXPECT_NEAR(exact[k], e.x, 1e-3) << row << "," << col;
            EXPECT_NEAR(exact[k + 1], e.y, 1e-3) << row << "," << col;
          } else {
            ++uncovered;
            EXPECT_EQ(perLens[k], 0.0f);
            EXPECT_EQ(perLens[k + 1], 0.0f);
            EXPECT_EQ(exact[k], 0.0f);
            EXPECT_EQ(exact[k + 1], 0.0f);
          }
        }
      }
      EXPECT_GT(covered, 1000);
      EXPECT_GT(uncovered, 100);
    }
  }
}

// Straight up the panorama is to the right in the fisheye image: the row above
// the centre lands at larger x, the column left of it (longitude above 180,
// towards -y) at smaller y.
TEST_F(LensMapTest, DirectionConventionOnTheImage) {
  const float* map = dewarp.getMap(0, MAPTYPE_PIXEL, 0, 0.0f);
  auto at = [&](int row, int col) { return map + (static_cast<size_t>(row) * kOutW + col) * 2; };
  const float* centre = at(kOutH / 2, kOutW / 2);
  const float* above = at(kOutH / 2 - 10, kOutW / 2);
  const float* left = at(kOutH / 2, kOutW / 2 - 10);
  EXPECT_GT(above[0], centre[0] + 50);
  EXPECT_NEAR(above[1], centre[1], 1e-2);
  EXPECT_LT(left[1], centre[1] - 50);
  EXPECT_NEAR(left[0], centre[0], 1e-2);
}

// Lens looking straight up (pitch -90 gives the identity rotation) with a
// field of view of 180: the equator lies exactly at fov/2 and is covered, on
// the circle's rim; the row below is not.
TEST(LensMapEdgeTest, PointExactlyAtHalfTheFieldOfViewIsCovered) {
  vlq::_LenParam lens{};
  lens.cx = 500;
  lens.cy = 500;
  lens.radius = 400;
  lens.width = 1000;
  lens.height = 1000;
  lens.lensType = kLensType;
  lens.circlesPerImage = 1;
  const vlq::_Euler up{0, -90, 0};
  auto map = own(Dewarp::getMap(lens, up, 1000, 1000, kOutW, kOutH, 0, 0, 0, 0, 0, 180.0f,
                                MAPTYPE_PIXEL));
  for (int col = 0; col < kOutW; col += 7) {
    const float* equator = map.get() + (static_cast<size_t>(kOutH / 2) * kOutW + col) * 2;
    const float* below = equator + kOutW * 2;
    const double rim = std::hypot(equator[0] - 500.0, equator[1] - 500.0);
    EXPECT_NEAR(rim, 400.0, 0.01) << col;
    EXPECT_EQ(below[0], 0.0f);
    EXPECT_EQ(below[1], 0.0f);
  }
}

// Every stored position stays inside [0, W - 1) x [0, H - 1) even when the
// circle runs off the image, and the normalised form stays below the guard.
TEST(LensMapEdgeTest, PositionsStayInsideTheInputImage) {
  vlq::_LenParam lens{};
  lens.cx = 90;
  lens.cy = 60;
  lens.radius = 100;
  lens.width = 160;
  lens.height = 120;
  lens.lensType = 3;
  lens.circlesPerImage = 1;
  for (auto type : {MAPTYPE_PIXEL, MAPTYPE_NORMALIZED}) {
    auto map = own(Dewarp::getMap(lens, vlq::_Euler{0, 0, 0}, 160, 120, 200, 100, 0, 0, 0, 0, 0,
                                  0, type));
    int stored = 0;
    for (size_t k = 0; k < 200u * 100u; ++k) {
      const float x = map[2 * k], y = map[2 * k + 1];
      if (x == 0 && y == 0) continue;
      ++stored;
      if (type == MAPTYPE_PIXEL) {
        ASSERT_TRUE(x >= 0 && x < 159 && y >= 0 && y < 119) << x << "," << y;
      } else {
        ASSERT_TRUE(x >= 0 && 160 * x < 159 && y >= 0 && 120 * y < 119) << x << "," << y;
      }
    }
    EXPECT_GT(stored, 1000);
  }
}

// Per-lens (single precision, 8 threads) and explicit (double) forms: same
// coverage except at the rim, same positions to a fraction of a pixel, for
// both map types.
TEST(LensMapFormsTest, PerLensAndExplicitFormsAgree) {
  vlq::_LenParam lens{};
  lens.cx = 1520;
  lens.cy = 1498;
  lens.radius = 1460;
  lens.width = 3040;
  lens.height = 3040;
  lens.lensType = 12;
  lens.circlesPerImage = 1;
  lens.fov = 200;
  const vlq::_Euler euler{1.5f, -2.25f, 63.0f};
  const float yawOffset = -60.0f;
  float r[9];
  Dewarp::lensRotation(euler, r);
  Dewarp::rotYaw(yawOffset, r);
  for (auto type : {MAPTYPE_PIXEL, MAPTYPE_NORMALIZED}) {
    SCOPED_TRACE(type);
    const int w = 256, h = 128;
    auto perLens =
        own(Dewarp::getMap(lens, euler, 1520, 1520, w, h, 0, 0, 0, 0, yawOffset, 0, type));
    auto exact = own(Dewarp::getMap(1520, 1498, 1460, 3040, 3040, 1520, 1520, w, h, 12, r, 0, 0, 0,
                                    0, 0, 0, type));
    const double tolerance = type == MAPTYPE_PIXEL ? 0.01 : 0.01 / 1519;
    int differentCoverage = 0, both = 0;
    for (size_t k = 0; k < static_cast<size_t>(w) * h; ++k) {
      const bool a = perLens[2 * k] != 0 || perLens[2 * k + 1] != 0;
      const bool b = exact[2 * k] != 0 || exact[2 * k + 1] != 0;
      if (a != b) {
        ++differentCoverage;
        continue;
      }
      if (!a) continue;
      ++both;
      ASSERT_NEAR(perLens[2 * k], exact[2 * k], tolerance) << k;
      ASSERT_NEAR(perLens[2 * k + 1], exact[2 * k + 1], tolerance) << k;
    }
    EXPECT_GT(both, w * h / 3);
    EXPECT_LE(differentCoverage, 4);
  }
}

// With the normalised grid of (W + 1) x (H + 1) points, column 0 and column W
// stand for the same longitude, and row H is the bottom pole.
TEST(LensMapFormsTest, NormalisedGridIncludesBothEnds) {
  float r[9];
  Dewarp::lensRotation({0, 0, 90}, r);  // looks along +x, the panorama's edges
  const int w = 65, h = 33;
  auto map = own(Dewarp::getMap(500, 500, 480, 1000, 1000, 1000, 1000, w, h, kLensType, r, 0, 0,
                                0, 0, 0, 0, MAPTYPE_NORMALIZED));
  for (int row = 0; row < h; ++row) {
    const float* first = map.get() + static_cast<size_t>(row) * w * 2;
    const float* last = first + (w - 1) * 2;
    EXPECT_NEAR(first[0], last[0], 1e-6) << row;
    EXPECT_NEAR(first[1], last[1], 1e-6) << row;
  }
  // The bottom pole is one direction: every column of row H holds one point.
  const float* bottom = map.get() + static_cast<size_t>(h - 1) * w * 2;
  for (int col = 1; col < w; ++col) {
    EXPECT_NEAR(bottom[2 * col], bottom[0], 1e-6);
    EXPECT_NEAR(bottom[2 * col + 1], bottom[1], 1e-6);
  }
  EXPECT_NE(bottom[0], 0.0f);
}

// A region is stored at (row - y0) * region width + (column - x0) and holds
// what the whole map holds there; a region 5 rows high leaves bands 0..6 of
// the per-lens form empty and band 7 does every row.
TEST(LensMapFormsTest, RegionsHoldTheWholeMapsPoints) {
  vlq::_LenParam lens{};
  lens.cx = 500;
  lens.cy = 500;
  lens.radius = 480;
  lens.width = 1000;
  lens.height = 1000;
  lens.lensType = kLensType;
  lens.circlesPerImage = 1;
  const vlq::_Euler euler{0, 0, 10};
  const int x0 = 150, y0 = 70, rw = 40, rh = 5;
  auto whole = own(Dewarp::getMap(lens, euler, 1000, 1000, kOutW, kOutH, 0, 0, 0, 0, 0, 0,
                                  MAPTYPE_PIXEL));
  auto region = own(Dewarp::getMap(lens, euler, 1000, 1000, kOutW, kOutH, x0, y0, rw, rh, 0, 0,
                                   MAPTYPE_PIXEL));
  float r[9];
  Dewarp::lensRotation(euler, r);
  auto wholeExact = own(Dewarp::getMap(500, 500, 480, 1000, 1000, 1000, 1000, kOutW, kOutH,
                                       kLensType, r, 0, 0, 0, 0, 0, 0, MAPTYPE_PIXEL));
  auto regionExact = own(Dewarp::getMap(500, 500, 480, 1000, 1000, 1000, 1000, kOutW, kOutH,
                                        kLensType, r, x0, y0, rw, rh, 0, 0, MAPTYPE_PIXEL));
  for (int row = 0; row < rh; ++row) {
    for (int col = 0; col < rw; ++col) {
      const size_t inRegion = (static_cast<size_t>(row) * rw + col) * 2;
      const size_t inWhole = (static_cast<size_t>(row + y0) * kOutW + col + x0) * 2;
      ASSERT_EQ(region[inRegion], whole[inWhole]);
      ASSERT_EQ(region[inRegion + 1], whole[inWhole + 1]);
      ASSERT_EQ(regionExact[inRegion], wholeExact[inWhole]);
      ASSERT_EQ(regionExact[inRegion + 1], wholeExact[inWhole + 1]);
    }
  }
  EXPECT_NE(region[0], 0.0f);
  // Nothing beyond the region's pairs is written.
  for (size_t k = static_cast<size_t>(rw) * rh * 2; k < static_cast<size_t>(kOutW) * kOutH * 2;
       ++k) {
    ASSERT_EQ(region[k], 0.0f);
  }
}

TEST(LensMapFormsTest, InputTwiceTheCalibrationSizeDoublesPositions) {
  float r[9];
  Dewarp::lensRotation({0, 5, 30}, r);
  auto single = own(Dewarp::getMap(500, 480, 470, 1000, 960, 1000, 960, kOutW, kOutH, 3, r, 0, 0,
                                   0, 0, 0, 0, MAPTYPE_PIXEL));
  auto twice = own(Dewarp::getMap(500, 480, 470, 1000, 960, 2000, 1920, kOutW, kOutH, 3, r, 0, 0,
                                  0, 0, 0, 0, MAPTYPE_PIXEL));
  int compared = 0;
  for (size_t k = 0; k < static_cast<size_t>(kOutW) * kOutH; ++k) {
    if (single[2 * k] == 0 && single[2 * k + 1] == 0) continue;
    ++compared;
    ASSERT_NEAR(twice[2 * k], 2 * single[2 * k], 1e-3);
    ASSERT_NEAR(twice[2 * k + 1], 2 * single[2 * k + 1], 1e-3);
  }
  EXPECT_GT(compared, 1000);
}

// The member map turns lens k by -360 k / N with perLens, and lens 0 of a
// two-lens rig by 180 in layout mode 1; it matches the static per-lens form
// with that offset bit for bit.
TEST(LensMapMemberTest, YawOffsetsOfPerLensAndLayoutMode) {
  const std::string six =
      "6_480_500_500_0_0_0_1000_1000_10_480_500_500_60_0_0_1000_1000_10_"
      "480_500_500_120_0_0_1000_1000_10_480_500_500_180_0_0_1000_1000_10_"
      "480_500_500_240_0_0_1000_1000_10_480_500_500_300_0_0_1000_1000_10_1";
  const std::string two = "2_480_500_500_0_0_0_480_1500_500_180_0_0_2000_1000_10_1";
  struct Case {
    std::string offset;
    int mode, lens, perLens;
    float yaw, expectedDelta;
  };
  const std::vector<Case> cases = {
      {six, 0, 3, 1, 0.0f, -180.0f}, {six, 0, 3, 0, 12.5f, 12.5f}, {six, 1, 2, 1, 5.0f, -115.0f},
      {two, 1, 0, 1, 5.0f, 185.0f},  {two, 1, 1, 1, 5.0f, -175.0f}, {two, 0, 0, 1, 5.0f, 5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " lens " + std::to_string(c.lens));
    Dewarp dewarp;
    dewarp.setOffset(c.offset);
    const int n = static_cast<int>(dewarp.lensParams().size());
    const int inW = n == 2 ? 2000 : 1000;
    dewarp.init(std::vector<int>(n, inW), std::vector<int>(n, 1000), 96, 48, c.mode);
    const float* member = dewarp.getMap(c.lens, MAPTYPE_PIXEL, c.perLens, c.yaw);
    auto expected = own(Dewarp::getMap(dewarp.lensParams()[c.lens], dewarp.eulers()[c.lens], inW,
                                       1000, 96, 48, 0, 0, 0, 0, c.expectedDelta, 0,
                                       MAPTYPE_PIXEL));
    EXPECT_EQ(0, std::memcmp(member, expected.get(), 96 * 48 * 2 * sizeof(float)));
  }
}

// Two circles in one 3840-wide image: each stays in its own half.
TEST(LensMapMemberTest, TwoCirclesStayInTheirHalves) {
  Dewarp dewarp;
  dewarp.setOffset("2_950_960_960_0_0_0_950_2880_960_180_0_0_3840_1920_3_1");
  ASSERT_EQ(dewarp.lensParams().size(), 2u);
  EXPECT_EQ(dewarp.lensParams()[1].circlesPerImage, 2);
  dewarp.init({3840, 3840}, {1920, 1920}, 256, 128, 0);
  for (int lens = 0; lens < 2; ++lens) {
    const float* map = dewarp.getMap(lens, MAPTYPE_PIXEL, 0, 0.0f);
    int stored = 0;
    for (size_t k = 0; k < 256u * 128u; ++k) {
      const float x = map[2 * k], y = map[2 * k + 1];
      if (x == 0 && y == 0) continue;
      ++stored;
      if (lens == 0) {
        ASSERT_LT(x, 1920.0f);
      } else {
        ASSERT_GE(x, 1920.0f);
      }
    }
    EXPECT_GT(stored, 256 * 128 / 3);
  }
}

TEST(LensMapMemberTest, UnknownCirclesPerImageLeavesTheMapZero) {
  vlq::_LenParam lens{};
  lens.cx = 500;
  lens.cy = 500;
  lens.radius = 480;
  lens.width = 1000;
  lens.height = 1000;
  lens.lensType = kLensType;
  lens.circlesPerImage = 3;
  auto map = own(Dewarp::getMap(lens, vlq::_Euler{0, 0, 0}, 1000, 1000, 64, 32, 0, 0, 0, 0, 0, 0,
                                MAPTYPE_PIXEL));
  for (size_t k = 0; k < 64u * 32u * 2; ++k) ASSERT_EQ(map[k], 0.0f);
}

TEST(RotationTest, RotationsPostMultiplyAndReduceTheAngle) {
  float m[9];
  identity(m);
  Dewarp::rotPitch(30.0f, m);
  const float pitch30[9] = {0.8660254f, 0, 0.5f, 0, 1, 0, -0.5f, 0, 0.8660254f};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], pitch30[i], 1e-6) << i;

  float a[9], b[9];
  identity(a);
  identity(b);
  Dewarp::rotYaw(390.0f, a);
  Dewarp::rotYaw(30.0f, b);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], 1e-6) << i;
  identity(a);
  identity(b);
  Dewarp::rotRoll(-330.0f, a);
  Dewarp::rotRoll(30.0f, b);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], 1e-6) << i;

  // rotX then rotY equals mul with the separate matrices.
  float x[9], y[9], both[9];
  identity(x);
  identity(y);
  identity(both);
  Dewarp::rotRoll(20.0f, x);
  Dewarp::rotYaw(-45.0f, y);
  Dewarp::rotRoll(20.0f, both);
  Dewarp::rotYaw(-45.0f, both);
  Dewarp::mul(x, y);
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(x[i], both[i]) << i;
}

// Lens i of a six-lens ring has yaw 60 i and looks at longitude 180 - 60 i.
TEST(RotationTest, LensYawTurnsTheOpticalAxisToLongitude180MinusYaw) {
  for (int i = 0; i < 6; ++i) {
    float r[9];
    Dewarp::lensRotation({0, 0, 60.0f * i}, r);
    const double lon = (180.0 - 60.0 * i) * M_PI / 180.0;
    const double p[3] = {std::cos(lon), std::sin(lon), 0};
    const double vz = r[6] * p[0] + r[7] * p[1] + r[8] * p[2];
    EXPECT_NEAR(vz, 1.0, 1e-6) << i;
  }
}

}  // namespace
