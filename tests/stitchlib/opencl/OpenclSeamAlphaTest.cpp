// Seam weights on the device against the CPU seamless blender's weights. The
// band tests use float acos/atan2 on the device and double on the CPU, so a
// pixel on a band edge can fall on either side; everywhere else the weights
// agree within 0.01.

#include <gtest/gtest.h>

#include <vector>

#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"
#include "OpenclTestSupport.h"
#include "SeamlessBlender/SphereWeights.h"

namespace vlq {
namespace {

using namespace opencl_vlq;
using test::down;
using test::up;

constexpr int kW = 1024, kH = 512, kLenses = 6;
constexpr float kBlend = 20.0f;

struct Weights {
  cv::Mat left, right;
};

const cv::UMat& deviceSphere() {
  static const cv::UMat sphere = [] {
    cv::UMat s(kH, kW, CV_32FC3);
    EXPECT_TRUE(ocl_getSphereMap(s));
    return s;
  }();
  return sphere;
}

// Core + left ramp and core + right ramp, as the seamless blender builds them.
Weights deviceWeights(int lens, PANOTYPE type) {
  cv::UMat left = cv::UMat::zeros(kH, kW, CV_32FC1);
  EXPECT_TRUE(ocl_getSphereAlpha0(left, lens, deviceSphere(), type, kBlend, kLenses));
  cv::UMat right = left.clone();
  EXPECT_TRUE(ocl_getLeftSphereAlpha(left, lens, deviceSphere(), type, kBlend, kLenses, 6));
  EXPECT_TRUE(ocl_getRightSphereAlpha(right, lens, deviceSphere(), type, kBlend, kLenses, 6));
  return {down(left), down(right)};
}

Weights cpuWeights(int lens, PANOTYPE type) {
  cv::Mat sphere(kH, kW, CV_32FC3);
  sphere_weights::fillSphereMap(sphere, kW, kH, 4);
  float d = lens * 360.0f / kLenses;
  if (type == PANO_LEFT_EYE) d += 180.0f / kLenses;
  if (type == PANO_RIGHT_EYE) d -= 180.0f / kLenses;
  const float h = (180.0f - 360.0f / kLenses) * 0.5f;
  Weights w{cv::Mat::zeros(kH, kW, CV_32FC1), cv::Mat()};
  sphere_weights::fillExclusiveZone(w.left, sphere, d, h, kBlend, 4);
  w.right = w.left.clone();
  sphere_weights::fillSeamRamp(w.left, sphere, d + h, true, kLenses, kBlend, 4);
  sphere_weights::fillSeamRamp(w.right, sphere, d - h, false, kLenses, kBlend, 4);
  return w;
}

int farApart(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  return cv::countNonZero(d > 0.01);
}

// Columns of a row holding exactly `value`, and those strictly between 0 and 1.
std::vector<int> columns(const cv::Mat& m, int row, bool ramp) {
  std::vector<int> out;
  for (int x = 0; x < m.cols; ++x) {
    const float v = m.at<float>(row, x);
    if (ramp ? (v > 0 && v < 1) : v == 1.0f) out.push_back(x);
  }
  return out;
}

TEST(OpenclSeamAlphas, LensZeroOnTheEquator) {
  const Weights w = deviceWeights(0, PANO_MONO);
  const std::vector<int> core = columns(w.left, 256, false);
  ASSERT_FALSE(core.empty());
  EXPECT_EQ(core.front(), 456);
  EXPECT_EQ(core.back(), 568);
  EXPECT_EQ(int(core.size()), 568 - 456 + 1);
  const std::vector<int> leftRamp = columns(w.left, 256, true);
  ASSERT_FALSE(leftRamp.empty());
  EXPECT_EQ(leftRamp.front(), 399);
  EXPECT_EQ(leftRamp.back(), 455);
  const std::vector<int> rightRamp = columns(w.right, 256, true);
  ASSERT_FALSE(rightRamp.empty());
  EXPECT_EQ(rightRamp.front(), 569);
  EXPECT_EQ(rightRamp.back(), 625);
  // The left weight rises towards the core, the right one falls away from it.
  EXPECT_LT(w.left.at<float>(256, 399), 0.05f);
  EXPECT_GT(w.left.at<float>(256, 455), 0.95f);
  EXPECT_GT(w.right.at<float>(256, 569), 0.95f);
  EXPECT_LT(w.right.at<float>(256, 625), 0.05f);
  EXPECT_EQ(w.left.at<float>(256, 300), 0.0f);
  EXPECT_EQ(cv::countNonZero(w.left.row(0)), 0);
}

TEST(OpenclSeamAlphas, EveryLensAndEyeMatchesTheCpuWeights) {
  const int allowed = kW * kH / 1000;  // 0.1 %
  for (PANOTYPE type : {PANO_MONO, PANO_LEFT_EYE, PANO_RIGHT_EYE}) {
    for (int lens = 0; lens < kLenses; ++lens) {
      SCOPED_TRACE(testing::Message() << "type " << int(type) << " lens " << lens);
      const Weights gpu = deviceWeights(lens, type), cpu = cpuWeights(lens, type);
      EXPECT_LE(farApart(gpu.left, cpu.left), allowed);
      EXPECT_LE(farApart(gpu.right, cpu.right), allowed);
    }
  }
}

TEST(OpenclSeamAlphas, OneEyeTypesTurnTheZonesByHalfASector) {
  auto coreCentre = [](const cv::Mat& m) {
    const std::vector<int> c = columns(m, 256, false);
    return c.empty() ? -1.0 : (c.front() + c.back()) / 2.0;
  };
  const double mono = coreCentre(deviceWeights(0, PANO_MONO).left);
  const double left = coreCentre(deviceWeights(0, PANO_LEFT_EYE).left);
  const double right = coreCentre(deviceWeights(0, PANO_RIGHT_EYE).left);
  EXPECT_NEAR(left - mono, 85.3, 1.0);
  EXPECT_NEAR(right - mono, -85.3, 1.0);
  // Stereo pair types add nothing.
  EXPECT_EQ(cv::norm(deviceWeights(0, PANO_STEREO_LEFT_TOP).left, deviceWeights(0, PANO_MONO).left,
                     cv::NORM_INF),
            0);
}

TEST(OpenclSeamAlphas, ABandAcrossTheRowEndRampsContinuously) {
  // Lens 3 looks at azimuth 0: near the pole its left band spans the row end.
  const Weights w = deviceWeights(3, PANO_MONO);
  for (int row : {20, 256}) {
    SCOPED_TRACE(row);
    for (const cv::Mat* m : {&w.left, &w.right}) {
      const std::vector<int> ramp = columns(*m, row, true);
      ASSERT_GE(ramp.size(), 3u);
      // Walk the run in the ramp's own order: from just after the last
      // non-band column, round the row end when it wraps.
      int start = ramp.front();
      for (size_t k = 1; k < ramp.size(); ++k) {
        if (ramp[k] != ramp[k - 1] + 1) start = ramp[k];
      }
      const int n = int(ramp.size());
      const bool rising = m == &w.left;
      for (int k = 0; k < n; ++k) {
        const float v = m->at<float>(row, (start + k) % kW);
        const float expect = rising ? float(k + 1) / (n + 1) : 1.0f - float(k + 1) / (n + 1);
        ASSERT_NEAR(v, expect, 1e-6) << "step " << k << " of " << n;
      }
    }
  }
  // Near the pole the left band fills the sector up to azimuth 0 and wraps.
  EXPECT_GT(w.left.at<float>(20, kW - 1), 0.0f);
  EXPECT_GT(w.left.at<float>(20, 0), 0.0f);
}

TEST(OpenclSeamAlphas, HostRampRows) {
  struct Row {
    const char* name;
    std::vector<float> mask, rising;
  };
  const float q = 1.0f / 4, t = 1.0f / 3;
  const Row rows[] = {
      {"plain", {0, 1, 1, 1, 0, 0}, {0, q, 2 * q, 3 * q, 0, 0}},
      {"at the left end", {1, 1, 0, 0, 0, 0}, {t, 2 * t, 0, 0, 0, 0}},
      {"at the right end", {0, 0, 0, 0, 1, 1}, {0, 0, 0, 0, t, 2 * t}},
      {"wrapping", {1, 0, 0, 0, 1, 1}, {3 * q, 0, 0, 0, q, 2 * q}},
      {"empty", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
  };
  for (int threads : {1, 2, 8}) {  // 8 > rows: all bands but the last are empty
    cv::Mat left(5, 6, CV_32FC1), right(5, 6, CV_32FC1);
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 6; ++c) left.at<float>(r, c) = right.at<float>(r, c) = rows[r].mask[c];
    }
    ASSERT_TRUE(rampBandRows(left, true, threads));
    ASSERT_TRUE(rampBandRows(right, false, threads));
    for (int r = 0; r < 5; ++r) {
      SCOPED_TRACE(testing::Message() << rows[r].name << ", " << threads << " threads");
      for (int c = 0; c < 6; ++c) {
        EXPECT_NEAR(left.at<float>(r, c), rows[r].rising[c], 1e-6) << c;
        const float falling = rows[r].mask[c] > 0 ? 1.0f - rows[r].rising[c] : 0.0f;
        EXPECT_NEAR(right.at<float>(r, c), falling, 1e-6) << c;
      }
    }
  }
  cv::Mat any(2, 2, CV_32FC1, cv::Scalar(1));
  bool refused = true;
  test::capturedLog([&] { refused = !rampBandRows(any, true, 0); });
  EXPECT_TRUE(refused);
}

TEST(OpenclSeamAlphas, RefusedCallsLeaveTheMapAlone) {
  cv::UMat alpha(kH, kW, CV_32FC1, cv::Scalar(0.25));
  cv::UMat small(kH / 2, kW, CV_32FC1, cv::Scalar(0.25));
  bool threads = true, lenses = true, size = true;
  const std::string log = test::capturedLog([&] {
    threads = ocl_getLeftSphereAlpha(alpha, 0, deviceSphere(), PANO_MONO, kBlend, kLenses, 0);
    lenses = ocl_getRightSphereAlpha(alpha, 0, deviceSphere(), PANO_MONO, kBlend, 0, 6);
    size = ocl_getSphereAlpha0(small, 0, deviceSphere(), PANO_MONO, kBlend, kLenses);
  });
  EXPECT_FALSE(threads);
  EXPECT_FALSE(lenses);
  EXPECT_FALSE(size);
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  EXPECT_EQ(test::maxDiff(down(alpha), 0.25), 0);
  EXPECT_EQ(test::maxDiff(down(small), 0.25), 0);
}

}  // namespace
}  // namespace vlq
