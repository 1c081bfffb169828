// Strip maps on the device against the CPU seamless blender's line maps.
// Positions agree to float rounding (atan2, acos and the cylinder radius in
// single precision on both sides, in slightly different orders), so they are
// compared within 0.01 px away from the poles, where a rounding step of the
// direction does not yet span many map columns.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "../blender/BlenderTestRig.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"
#include "OpenclTestSupport.h"

namespace vlq {
namespace {

using namespace opencl_vlq;
using test::down;
using test::up;

constexpr int kW = 1024, kH = 512, kLenses = 6, kWs = 216, kHs = 1710;
// Strip rows run in polar angle from 5 degrees before one pole to 5 degrees past the other: 190
// degrees over 1709 steps, about 9 rows per degree.
constexpr float kStart = -5.0f, kEnd = 185.0f;

// The CPU blender at its default sizes, built once per test process.
test::BlenderProbe& cpu() {
  // EXPECT, since ASSERT does not compile in a function that returns a value; after a failed init
  // the probe is still handed out. The tests read its alphas and line maps on the kW x kH grid,
  // not at the 512 x 256 given to init.
  static std::unique_ptr<test::BlenderProbe> probe = [] {
    auto p = std::make_unique<test::BlenderProbe>();
    EXPECT_TRUE(p->init(test::ringOffset(kLenses, 200, 95.0f), std::vector<int>(kLenses, 200),
                        std::vector<int>(kLenses, 200), 512, 256));
    return p;
  }();
  return *probe;
}

// A failed kernel call is recorded and the map still returned, zero where nothing was written.
cv::Mat deviceStrip(int lens, bool left, PANOTYPE type = PANO_MONO) {
  cv::UMat map = cv::UMat::zeros(kHs, kWs, CV_32FC2);
  const bool ok =
      left ? ocl_getLeftSphere2LineMap(map, kW, kH, kWs, kHs, kStart, kEnd, lens, kLenses, type)
           : ocl_getRightSphere2LineMap(map, kW, kH, kWs, kHs, kStart, kEnd, lens, kLenses, type);
  EXPECT_TRUE(ok);
  return down(map);
}

// Distance round the row end: columns 1 and 1023 are min(1022, 2) = 2 apart. The inputs must lie
// within one width of each other, or the second term goes negative.
double columnGap(float a, float b) {
  const double d = std::fabs(double(a) - b);
  return std::min(d, kW - d);
}

// Strip rows more than 5 degrees from either pole.
bool awayFromPoles(int row) {
  // Keeps rows 90 to 1619: row 90 is at 5.006 degrees, row 89 at 4.895.
  const float polar = kStart + row * (kEnd - kStart) / (kHs - 1);
  return polar > 5.0f && polar < 175.0f;
}

// A map-grid position sampled bilinearly from a strip map, with the four
// columns unwrapped around the first before mixing.
cv::Vec2f sampleStrip(const cv::Mat& strip, float x, float y) {
  // Stopping at the last but one column and row keeps ix + 1 and iy + 1 inside the strip. x = 215
  // gives ix = 214 and fx = 1, so the last column is still reached.
  const int ix = std::clamp(int(x), 0, kWs - 2), iy = std::clamp(int(y), 0, kHs - 2);
  const float fx = x - ix, fy = y - iy;
  const float u0 = strip.at<cv::Vec2f>(iy, ix)[0];
  auto at = [&](int r, int c) {
    cv::Vec2f v = strip.at<cv::Vec2f>(r, c);
    // Without this, columns 1023 and 1 would mix to 512; with 1 moved to 1025 they mix to 1024.
    // Results can therefore reach or pass kW, and callers compare them with columnGap.
    if (v[0] - u0 > kW / 2) v[0] -= kW;
    if (u0 - v[0] > kW / 2) v[0] += kW;
    return v;
  };
  return at(iy, ix) * (1 - fx) * (1 - fy) + at(iy, ix + 1) * fx * (1 - fy) +
         at(iy + 1, ix) * (1 - fx) * fy + at(iy + 1, ix + 1) * fx * fy;
}

TEST(OpenclSeamStrips, StripsMatchTheCpuLineMaps) {
  for (int lens = 0; lens < kLenses; ++lens) {
    for (bool left : {true, false}) {
      SCOPED_TRACE(testing::Message() << "lens " << lens << (left ? " left" : " right"));
      const cv::Mat gpu = deviceStrip(lens, left);
      cv::Mat ref(kHs, kWs, CV_32FC2, cv::Scalar::all(0));
      if (left) {
        cpu().getLeftSphere2LineMap(ref, lens, 4);
      } else {
        cpu().getRightSphere2LineMap(ref, lens, 4);
      }
      double worst = 0;
      for (int r = 0; r < kHs; ++r) {
        if (!awayFromPoles(r)) continue;
        for (int c = 0; c < kWs; ++c) {
          const cv::Vec2f g = gpu.at<cv::Vec2f>(r, c), e = ref.at<cv::Vec2f>(r, c);
          worst = std::max({worst, columnGap(g[0], e[0]), std::fabs(double(g[1]) - e[1])});
        }
      }
      EXPECT_LT(worst, 0.01);
    }
  }
  // The centre of lens 0's left strip looks at the equator at azimuth 210.
  const cv::Vec2f centre = sampleStrip(deviceStrip(0, true), 107.5f, 854.5f);
  EXPECT_NEAR(centre[0], (360.0 - 210.0) / 360.0 * kW, 0.1);
  EXPECT_NEAR(centre[1], 256.0, 0.1);
}

TEST(OpenclSeamStrips, BothStripsOfASeamShareTheirGeometry) {
  for (int lens = 0; lens < kLenses; ++lens) {
    SCOPED_TRACE(lens);
    const cv::Mat left = deviceStrip(lens, true);
    // The seam left of a lens is the one right of its predecessor; adding kLenses - 1 keeps the
    // index from going negative, so lens 0 pairs with lens 5.
    const cv::Mat right = deviceStrip((lens + kLenses - 1) % kLenses, false);
    double worst = 0;
    for (int r = 0; r < kHs; ++r) {
      if (!awayFromPoles(r)) continue;
      for (int c = 0; c < kWs; ++c) {
        const cv::Vec2f a = left.at<cv::Vec2f>(r, c), b = right.at<cv::Vec2f>(r, c);
        worst = std::max({worst, columnGap(a[0], b[0]), std::fabs(double(a[1]) - b[1])});
      }
    }
    // Tighter than against the CPU, as both maps come from the device.
    EXPECT_LT(worst, 1e-3);
  }
}

TEST(OpenclSeamStrips, BandPixelsGoToTheStripAndBack) {
  cv::UMat sphere(kH, kW, CV_32FC3);
  ASSERT_TRUE(ocl_getSphereMap(sphere));
  for (int lens : {0, 3}) {
    for (bool left : {true, false}) {
      SCOPED_TRACE(testing::Message() << "lens " << lens << (left ? " left" : " right"));
      // The CPU's alpha feeds the device too, so both sides agree on which pixels are in the band
      // and rounding at its edges cannot disturb the comparison.
      const cv::Mat alpha = left ? cpu().leftAlpha(lens) : cpu().rightAlpha(lens);
      const cv::UMat alphaOnDevice = up(alpha);
      // Pixels outside the band must keep this.
      cv::UMat map(kH, kW, CV_32FC2, cv::Scalar::all(-7));
      const bool ok = left ? ocl_getLeftLine2SphereMap(map, alphaOnDevice, sphere, kWs, kHs, kW, kH,
                                                       kStart, kEnd, lens, kLenses, PANO_MONO)
                           : ocl_getRightLine2SphereMap(map, alphaOnDevice, sphere, kWs, kHs, kW,
                                                        kH, kStart, kEnd, lens, kLenses, PANO_MONO);
      ASSERT_TRUE(ok);
      const cv::Mat got = down(map);
      // The getter takes no lens: one map per side is read for both lenses, each at its own band
      // pixels.
      const cv::Mat ref = left ? cpu().leftLineToSphere() : cpu().rightLineToSphere();
      const cv::Mat strip = deviceStrip(lens, left);
      int band = 0;
      double worstCpu = 0, worstTrip = 0;
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const float a = alpha.at<float>(y, x);
          const cv::Vec2f p = got.at<cv::Vec2f>(y, x);
          if (!(a > 0 && a < 1)) {
            ASSERT_EQ(p, cv::Vec2f(-7, -7)) << x << "," << y;
            continue;
          }
          ++band;
          const cv::Vec2f e = ref.at<cv::Vec2f>(y, x);
          // Plain differences, as strip columns do not wrap. Rows near the poles count here; only
          // the round trip below skips them.
          worstCpu =
              std::max({worstCpu, std::fabs(double(p[0]) - e[0]), std::fabs(double(p[1]) - e[1])});
          const double polar = y * 180.0 / kH;
          if (polar <= 5.0 || polar >= 175.0) continue;
          // Panorama pixel to strip position, then through the strip map back to the panorama: it
          // should land on (x, y) again.
          const cv::Vec2f back = sampleStrip(strip, p[0], p[1]);
          worstTrip =
              std::max({worstTrip, columnGap(back[0], float(x)), std::fabs(double(back[1]) - y)});
        }
      }
      // An empty band would leave both worst values at 0 and pass unnoticed.
      EXPECT_GT(band, 1000);
      EXPECT_LT(worstCpu, 0.01);
      // Looser than the CPU limit because bilinear mixing of a curved map adds its own error.
      EXPECT_LT(worstTrip, 0.05);
    }
  }
}

TEST(OpenclSeamStrips, RefusesStripsItWouldOverrun) {
  // One column narrower than the kWs passed with it.
  cv::UMat wrong(kHs, kWs - 1, CV_32FC2, cv::Scalar::all(3));
  // Matches its stated size, but a single row leaves no angle step: the range is divided by rows -
  // 1.
  cv::UMat flat(1, kWs, CV_32FC2, cv::Scalar::all(3));
  // Start true so that only a refusal can turn them false.
  bool right = true, left = true, oneRow = true;
  const std::string log = test::capturedLog([&] {
    right =
        ocl_getRightSphere2LineMap(wrong, kW, kH, kWs, kHs, kStart, kEnd, 0, kLenses, PANO_MONO);
    left = ocl_getLeftSphere2LineMap(wrong, kW, kH, kWs, kHs, kStart, kEnd, 0, kLenses, PANO_MONO);
    oneRow = ocl_getLeftSphere2LineMap(flat, kW, kH, kWs, 1, kStart, kEnd, 0, kLenses, PANO_MONO);
  });
  EXPECT_FALSE(right);
  EXPECT_FALSE(left);
  EXPECT_FALSE(oneRow);
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  // The fill value survives, so the refusal comes before any write.
  EXPECT_EQ(test::maxDiff(down(wrong), 3), 0);
  EXPECT_EQ(test::maxDiff(down(flat), 3), 0);
}

}  // namespace
}  // namespace vlq
