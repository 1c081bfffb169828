// Sphere direction map and lens lookup maps against the CPU twins. The device
// works in single precision, the CPU lens map in double: positions agree
// within 0.1 px wherever both maps have one.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Dewarp.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"
#include "OpenclTestSupport.h"
#include "SeamlessBlender/SphereWeights.h"

namespace vlq {
namespace {

using namespace opencl_vlq;
using test::down;
using test::up;

// The map covers the full sphere: x is the azimuth over 360 degrees and y the polar angle over
// 180. At 2:1 a pixel spans about 0.35 degrees in both directions.
constexpr int kMapW = 1024, kMapH = 512;

cv::UMat rotationOf(float roll, float pitch, float yaw) {
  // The Mat only borrows this stack array, so it is cloned before the upload and no image refers
  // to memory that ends with the function.
  float m[9];
  Dewarp::lensRotation(_Euler{roll, pitch, yaw}, m);
  return up(cv::Mat(3, 3, CV_32F, m).clone());
}

cv::Mat identityRotation() { return cv::Mat::eye(3, 3, CV_32F); }

TEST(OpenclLensMaps, SphereMapHoldsEveryPixelsDirection) {
  cv::UMat sphere(kMapH, kMapW, CV_32FC3);
  ASSERT_TRUE(ocl_getSphereMap(sphere));
  const cv::Mat got = down(sphere);
  cv::Mat cpu(kMapH, kMapW, CV_32FC3);
  sphere_weights::fillSphereMap(cpu, kMapW, kMapH, 4);
  EXPECT_LE(cv::norm(got, cpu, cv::NORM_INF), 2e-6);
  // Comparing with the CPU map would not catch an error both share, so two edges are also checked
  // against the formula. In row 0 the polar angle is 0, so every column must hold (0, 0, 1).
  for (int x = 0; x < kMapW; x += 37) {
    const cv::Vec3f top = got.at<cv::Vec3f>(0, x);
    EXPECT_NEAR(top[0], 0, 1e-7);
    EXPECT_NEAR(top[1], 0, 1e-7);
    EXPECT_EQ(top[2], 1.0f);
  }
  for (int y = 0; y < kMapH; y += 41) {
    const float theta = float(y * M_PI / kMapH);
    // At this azimuth the direction is (sin theta, 0, cos theta). For y = 246, theta is 1.509 and
    // the vector is about (0.998, 0, 0.061).
    const cv::Vec3f d = got.at<cv::Vec3f>(y, 0);  // azimuth 2 pi
    EXPECT_NEAR(d[0], std::sin(theta), 1e-6);
    EXPECT_NEAR(d[1], 0, 1e-6);
    EXPECT_NEAR(d[2], std::cos(theta), 1e-6);
  }
}

struct MapCase {
  const char* name;
  int lensType;
  float roll, pitch, yaw;
  // Full angle in degrees. 0 leaves the angle to the lens type, as with the 236 degrees of type 4
  // in the rim test.
  float fov;
};

TEST(OpenclLensMaps, LensMapsMatchTheCpuMap) {
  const int in = 400;
  // The centre is off the middle by different amounts in x and y, so swapped coordinates would
  // show. A circle of this radius still fits the 400 pixel image, from 11.5 to 391.5 across and 8
  // to 388 down.
  const float cx = 201.5f, cy = 198.0f, radius = 190.0f;
  const MapCase cases[] = {
      {"type 1", 1, 0, 0, 0, 0},         {"type 4", 4, 0, 0, 60, 0},
      {"type 10", 10, 0, 0, 120, 0},     {"type 13", 13, 0, 0, 300, 0},
      {"rotated", 10, 7.5f, -12, 35, 0}, {"type 257, fov 190", 257, 2, 3, 240, 190},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The map must start at zero, because the comparison reads (0, 0) as a pixel without a
    // position.
    cv::UMat map = cv::UMat::zeros(kMapH, kMapW, CV_32FC2);
    const cv::UMat rot = rotationOf(c.roll, c.pitch, c.yaw);
    ASSERT_TRUE(ocl_getMap(map, cx, cy, radius, in, in, in, in, kMapW, kMapH, c.lensType, rot, 0, 0,
                           0, 0, 0.0f, c.fov));
    const cv::Mat got = down(map);
    // The CPU gets the matrix read back from the device, so both sides work from the same floats.
    const cv::Mat r = down(rot);
    // The caller owns the returned array and has to free it with delete[], which the unique_ptr
    // does.
    std::unique_ptr<float[]> cpu(Dewarp::getMap(cx, cy, radius, in, in, in, in, kMapW, kMapH,
                                                c.lensType, r.ptr<float>(), 0, 0, 0, 0, 0.0f, c.fov,
                                                MAPTYPE_PIXEL));
    int both = 0, onlyOne = 0;
    double worst = 0;
    for (int i = 0; i < kMapW * kMapH; ++i) {
      const float* g = got.ptr<float>() + 2 * i;
      const float* e = cpu.get() + 2 * i;
      const bool hasG = g[0] != 0 || g[1] != 0, hasE = e[0] != 0 || e[1] != 0;
      if (hasG && hasE) {
        ++both;
        worst = std::max({worst, double(std::abs(g[0] - e[0])), double(std::abs(g[1] - e[1]))});
      } else if (hasG != hasE) {
        ++onlyOne;
      }
    }
    // At least a quarter of the map must be compared. Otherwise the worst distance could stay at 0
    // just because no pixel had a position in both maps.
    EXPECT_GT(both, kMapW * kMapH / 4);
    EXPECT_LT(worst, 0.1);
    // Only the rim of the field of view and of the image may differ.
    EXPECT_LT(onlyOne, both / 500) << onlyOne;

    // Directions read from the sphere map (as the blenders' inits pass it):
    // the same map to the bit.
    cv::UMat sphere(kMapH, kMapW, CV_32FC3);
    ASSERT_TRUE(ocl_getSphereMap(sphere));
    cv::UMat fromSphere = cv::UMat::zeros(kMapH, kMapW, CV_32FC2);
    ASSERT_TRUE(ocl_getMap(fromSphere, cx, cy, radius, in, in, in, in, kMapW, kMapH, c.lensType,
                           rot, 0, 0, 0, 0, 0.0f, c.fov, sphere));
    EXPECT_EQ(cv::norm(down(fromSphere), got, cv::NORM_INF), 0.0);
  }
}

TEST(OpenclLensMaps, FieldOfViewRimAndInputScale) {
  const int in = 400;
  const cv::UMat identity = up(identityRotation());
  // Type 4, fov 0 (236 degrees): directions beyond 118 degrees from +z stay zero.
  cv::UMat map(kMapH, kMapW, CV_32FC2, cv::Scalar::all(0));
  ASSERT_TRUE(ocl_getMap(map, 200, 200, 190, in, in, in, in, 0, 0, 4, identity, 0, 0, 0, 0, 0, 0));
  const cv::Mat got = down(map);
  int inside = 0;
  for (int y = 0; y < kMapH; ++y) {
    // With the identity rotation the row alone sets the angle from +z. Row 332 lies at 116.7
    // degrees and must be filled, row 336 at 118.1 and must be empty. Rows 333 to 335 are left
    // unchecked, as rounding may decide them.
    const double polar = y * 180.0 / kMapH;
    for (int x = 0; x < kMapW; ++x) {
      const cv::Vec2f v = got.at<cv::Vec2f>(y, x);
      if (polar > 118.0 + 1e-3) {
        ASSERT_EQ(v, cv::Vec2f(0, 0)) << x << "," << y;
      } else if (polar < 117.0) {
        ASSERT_NE(v, cv::Vec2f(0, 0)) << x << "," << y;
        ++inside;
      }
    }
  }
  EXPECT_GT(inside, 0);

  // Input twice the offset's image size: every coordinate doubles.
  const cv::UMat rot = rotationOf(0, 0, 60);
  cv::UMat small = cv::UMat::zeros(kMapH, kMapW, CV_32FC2);
  cv::UMat large = cv::UMat::zeros(kMapH, kMapW, CV_32FC2);
  // The first pair of sizes is the image the centre and radius refer to, the second is the real
  // input. Only the second pair changes in the next call.
  ASSERT_TRUE(ocl_getMap(small, 200, 200, 180, in, in, in, in, 0, 0, 10, rot, 0, 0, 0, 0, 0, 0));
  ASSERT_TRUE(
      ocl_getMap(large, 200, 200, 180, in, in, 2 * in, 2 * in, 0, 0, 10, rot, 0, 0, 0, 0, 0, 0));
  const cv::Mat s = down(small), l = down(large);
  cv::Mat twice = s * 2;
  cv::Mat diff;
  cv::absdiff(twice, l, diff);
  EXPECT_LE(cv::norm(diff.reshape(1), cv::NORM_INF), 1e-3);
  // Zeros double to zeros, so the check above means something only if the map has enough positions
  // in it.
  EXPECT_GT(cv::countNonZero(s.reshape(1)), kMapW * kMapH / 4);
}

TEST(OpenclLensMaps, RefusesWindowsAndBuffersItCannotFill) {
  const cv::UMat identity = up(identityRotation());
  cv::UMat map(64, 128, CV_32FC2, cv::Scalar::all(5));
  // Nine floats in one row are not accepted as a rotation, which has to be 3 x 3.
  cv::UMat notAMatrix = cv::UMat::zeros(1, 9, CV_32F);
  cv::UMat wrongType(64, 128, CV_32FC2);
  // All three start as true, so a false can only come from the calls.
  bool window = true, matrix = true, sphere = true;
  const std::string log = test::capturedLog([&] {
    // The 32 x 16 window at (10, 10) would fit inside the 128 x 64 map, yet a partial window is
    // refused.
    window =
        ocl_getMap(map, 200, 200, 190, 400, 400, 400, 400, 0, 0, 4, identity, 10, 10, 32, 16, 0, 0);
    matrix =
        ocl_getMap(map, 200, 200, 190, 400, 400, 400, 400, 0, 0, 4, notAMatrix, 0, 0, 0, 0, 0, 0);
    sphere = ocl_getSphereMap(wrongType);
  });
  EXPECT_FALSE(window);
  EXPECT_FALSE(matrix);
  EXPECT_FALSE(sphere);
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  // The map still holds its fill of 5, so the refused calls wrote nothing before they returned.
  EXPECT_EQ(test::maxDiff(down(map), 5), 0);
}

}  // namespace
}  // namespace vlq
