// The map-and-blend program against the CPU seamless blender and the CPU
// samplers. The device samplers weigh the four pixels as (1 - fx)(1 - fy) ...
// while the CPU sampler forms the same weights by differences, so results
// agree to float rounding: maps within 1e-3 px, colours within one level.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "../blender/BlenderTestRig.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"
#include "OpenclTestSupport.h"
#include "Transform.h"

namespace vlq {
namespace {

using namespace opencl_vlq;
using test::down;
using test::up;

constexpr int kLenses = 6, kIn = 200;

cv::Mat texture(int w, int h, int seed, int channels = 3) {
  cv::Mat m(h, w, CV_8UC(channels));
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(m, m, cv::Size(5, 5), 1.2);
  return m;
}

std::vector<cv::Mat> lensImages() {
  std::vector<cv::Mat> images;
  for (int i = 0; i < kLenses; ++i) images.push_back(texture(kIn, kIn, 10 + i));
  return images;
}

// The CPU blender with its plain lens maps (no blend has run), 1024 x 512
// maps into a 1024 x 512 panorama.
test::BlenderProbe& cpu() {
  static std::unique_ptr<test::BlenderProbe> probe = [] {
    auto p = std::make_unique<test::BlenderProbe>();
    EXPECT_TRUE(p->init(test::ringOffset(kLenses, kIn, 95.0f), std::vector<int>(kLenses, kIn),
                        std::vector<int>(kLenses, kIn), 1024, 512));
    return p;
  }();
  return *probe;
}

// The CPU blender's stacks and sphere map on the device.
struct DeviceBlend {
  cv::UMat leftMap, rightMap, leftAlpha, rightAlpha, sphere;
  std::vector<cv::UMat> images;

  DeviceBlend(test::BlenderProbe& p, const std::vector<cv::Mat>& host) {
    std::vector<cv::Mat> lm, rm, la, ra;
    for (int k = 0; k < kLenses; ++k) {
      lm.push_back(p.leftMap(k));
      rm.push_back(p.rightMap(k));
      la.push_back(p.leftAlpha(k));
      ra.push_back(p.rightAlpha(k));
    }
    cv::Mat s;
    cv::vconcat(lm, s);
    leftMap = up(s);
    cv::vconcat(rm, s);
    rightMap = up(s);
    cv::vconcat(la, s);
    leftAlpha = up(s);
    cv::vconcat(ra, s);
    rightAlpha = up(s);
    sphere = up(p.sphere());
    for (const cv::Mat& m : host) images.push_back(up(m));
  }

  int blend(cv::UMat& out, const cv::UMat& rotation, int outW, int outH, int offset = 0,
            int count = kLenses) const {
    std::vector<cv::UMat> some(images.begin(), images.begin() + count);
    return ocl_alphaBlend(some, out, leftMap, rightMap, leftAlpha, rightAlpha, sphere, rotation,
                          1024, 512, outW, outH, kLenses, offset);
  }
};

cv::UMat yaw(float degrees) {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Transform::rotYaw(degrees, m);
  return up(cv::Mat(3, 3, CV_32F, m).clone());
}

// Pixels (rows 1 .. H - 2) further than one level from the CPU blender's
// pixel, and the number of pixels compared.
std::pair<int, int> comparedWithCpu(const cv::Mat& got, const std::vector<cv::Mat>& images) {
  int bad = 0, compared = 0;
  for (int r = 1; r < got.rows - 1; ++r) {
    for (int c = 0; c < got.cols; ++c) {
      cv::Vec3b e;
      if (!cpu().expectedPixel(images, r, c, e)) continue;
      ++compared;
      const cv::Vec3b g = got.at<cv::Vec3b>(r, c);
      for (int ch = 0; ch < 3; ++ch) bad += std::abs(int(g[ch]) - int(e[ch])) > 1;
    }
  }
  return {bad, compared};
}

TEST(OpenclMapBlend, BlendMatchesTheCpuBlender) {
  const std::vector<cv::Mat> images = lensImages();
  const DeviceBlend device(cpu(), images);
  cv::UMat out;
  ASSERT_EQ(device.blend(out, cv::UMat(), 1024, 512), 0);
  ASSERT_EQ(out.size(), cv::Size(1024, 512));
  const cv::Mat plain = down(out);
  auto [bad, compared] = comparedWithCpu(plain, images);
  EXPECT_GT(compared, 1024 * 500);
  EXPECT_EQ(bad, 0);
  // Pole rows are copies of their neighbours.
  EXPECT_EQ(cv::norm(plain.row(0), plain.row(1), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(plain.row(511), plain.row(510), cv::NORM_INF), 0);

  // With a rotation, against the CPU blender given the same rotation.
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Transform::rotPitch(10.0f, m);
  Transform::rotYaw(25.0f, m);
  const cv::Mat r(3, 3, CV_32F, m);
  cpu().setRotation(r);
  cv::UMat turned;
  ASSERT_EQ(device.blend(turned, up(r.clone()), 1024, 512), 0);
  std::tie(bad, compared) = comparedWithCpu(down(turned), images);
  cpu().setRotation(cv::Mat());
  EXPECT_GT(compared, 1024 * 500);
  EXPECT_LE(bad, compared / 10000);  // rounding of acos/atan2 at a few pixels
}

TEST(OpenclMapBlend, RotationsEmptyAndHalfTurn) {
  const std::vector<cv::Mat> images = lensImages();
  const DeviceBlend device(cpu(), images);
  cv::UMat none, notThreeByThree, identity, half;
  ASSERT_EQ(device.blend(none, cv::UMat(), 1024, 512), 0);
  ASSERT_EQ(device.blend(notThreeByThree, up(cv::Mat::eye(2, 2, CV_32F)), 1024, 512), 0);
  ASSERT_EQ(device.blend(identity, up(cv::Mat::eye(3, 3, CV_32F)), 1024, 512), 0);
  ASSERT_EQ(device.blend(half, yaw(180.0f), 1024, 512), 0);
  const cv::Mat a = down(none), b = down(notThreeByThree), id = down(identity), h = down(half);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
  // The identity moves sampling only by the interpolation of the sphere map.
  cv::Mat diff;
  cv::absdiff(a, id, diff);
  EXPECT_LE(cv::mean(diff)[0], 0.05);

  // A 180 degree yaw: the panorama shifted by half its width.
  const cv::Rect body(0, 60, 1024, 392);
  double best = 1e9;
  int bestShift = -1;
  for (int s = 500; s <= 524; ++s) {
    cv::Mat shifted;
    cv::hconcat(a.colRange(s, 1024), a.colRange(0, s), shifted);
    const double d = cv::norm(shifted(body), h(body), cv::NORM_L1);
    if (d < best) best = d, bestShift = s;
  }
  EXPECT_NEAR(bestShift, 512, 1);
  EXPECT_LT(best / (body.area() * 3), 2.0);
}

TEST(OpenclMapBlend, LoneWeightPolesAndUntouchedPixels) {
  // Tiny stacks: map = output = 16 x 8, six 4 x 4 images.
  const int w = 16, h = 8;
  std::vector<cv::UMat> images;
  for (int i = 0; i < kLenses; ++i) {
    cv::Mat img(4, 4, CV_8UC3, cv::Scalar::all(10 * i));
    if (i == 2) {
      img.at<cv::Vec3b>(1, 1) = cv::Vec3b(100, 40, 7);
      img.at<cv::Vec3b>(1, 2) = cv::Vec3b(101, 45, 9);
    }
    images.push_back(up(img));
  }
  cv::Mat leftAlpha = cv::Mat::zeros(h * kLenses, w, CV_32FC1), rightAlpha = leftAlpha.clone();
  cv::Mat leftMap(h * kLenses, w, CV_32FC2, cv::Scalar(1.5f, 1.0f)), rightMap = leftMap.clone();
  leftAlpha.at<float>(2 * h + 3, 5) = 0.3f;  // lens 2, pixel (5, 3)
  cv::Mat sphere(h, w, CV_32FC3, cv::Scalar(0, 0, 1));
  const cv::UMat la = up(leftAlpha), ra = up(rightAlpha), lm = up(leftMap), rm = up(rightMap),
                 sp = up(sphere);

  cv::UMat out = up(cv::Mat(h, w, CV_8UC3, cv::Scalar(1, 2, 3)));
  ASSERT_EQ(ocl_alphaBlend(images, out, lm, rm, la, ra, sp, cv::UMat(), w, h, w, h, kLenses, 0), 0);
  const cv::Mat got = down(out);
  // Halfway between (100, 40, 7) and (101, 45, 9), rounded half up.
  EXPECT_EQ(got.at<cv::Vec3b>(3, 5), cv::Vec3b(101, 43, 8));
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      // Near (5, 3) the bilinear weight is positive only at the pixel itself.
      if (r == 3 && c == 5) continue;
      EXPECT_EQ(got.at<cv::Vec3b>(r, c), cv::Vec3b(1, 2, 3)) << c << "," << r;
    }
  }

  // The lower eye of a stacked output: the upper half is left alone.
  leftAlpha.setTo(0.5f);
  const cv::UMat full = up(leftAlpha);
  cv::Mat stacked(2 * h, w, CV_8UC3, cv::Scalar(9, 9, 9));
  for (int r = 0; r < 2 * h; ++r) stacked.row(r).setTo(cv::Scalar(r, r, r));
  cv::UMat stereo = up(stacked);
  ASSERT_EQ(
      ocl_alphaBlend(images, stereo, lm, rm, full, ra, sp, cv::UMat(), w, h, w, h, kLenses, w * h),
      0);
  const cv::Mat s = down(stereo);
  EXPECT_EQ(cv::norm(s.rowRange(0, h), stacked.rowRange(0, h), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(s.row(h), s.row(h + 1), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(s.row(2 * h - 1), s.row(2 * h - 2), cv::NORM_INF), 0);
  EXPECT_NE(cv::norm(s.row(h + 3), stacked.row(h + 3), cv::NORM_INF), 0);

  // An output the call creates starts black.
  cv::UMat fresh;
  ASSERT_EQ(ocl_alphaBlend(images, fresh, lm, rm, la, ra, sp, cv::UMat(), w, h, w, h, kLenses, 0),
            0);
  const cv::Mat f = down(fresh);
  EXPECT_EQ(f.at<cv::Vec3b>(3, 5), cv::Vec3b(101, 43, 8));
  EXPECT_EQ(cv::countNonZero(f.reshape(1)), 3);
}

TEST(OpenclMapBlend, RefusalsLeaveTheOutputAlone) {
  const std::vector<cv::Mat> images = lensImages();
  const DeviceBlend device(cpu(), images);
  const cv::Mat before(512, 1024, CV_8UC3, cv::Scalar(4, 5, 6));
  cv::UMat out = up(before);
  int five = 0, tooSmall = 0, mixed = 0, lowerEye = 0;
  cv::UMat small = up(cv::Mat(100, 1024, CV_8UC3, cv::Scalar(4, 5, 6)));
  cv::UMat noRoom = up(before);
  DeviceBlend mixedSizes(cpu(), images);
  mixedSizes.images[4] = up(texture(kIn + 2, kIn, 3));
  const std::string log = test::capturedLog([&] {
    five = device.blend(out, cv::UMat(), 1024, 512, 0, 5);
    tooSmall = device.blend(small, cv::UMat(), 1024, 512);
    mixed = mixedSizes.blend(out, cv::UMat(), 1024, 512);
    lowerEye = device.blend(noRoom, cv::UMat(), 1024, 512, 1024 * 512);
  });
  EXPECT_EQ(five, -1);
  EXPECT_EQ(tooSmall, -1);
  EXPECT_EQ(mixed, -1);
  EXPECT_EQ(lowerEye, -1);
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  EXPECT_NE(log.find("5 images"), std::string::npos) << log;
  EXPECT_EQ(cv::norm(down(out), before, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(down(noRoom), before, cv::NORM_INF), 0);
  EXPECT_EQ(test::maxDiff(down(small), 5), 1);  // still (4, 5, 6)
}

TEST(OpenclMapBlend, MapMergeAndMapImageMatchTheCpuSamplers) {
  const int w = 96, h = 64, w1 = 80, h1 = 50;
  cv::Mat first(h, w, CV_32FC2), second(h1, w1, CV_32FC2);
  cv::RNG rng(5);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      // Inside the second grid, with some positions wrapping past its width.
      first.at<cv::Vec2f>(r, c) =
          cv::Vec2f(rng.uniform(-5.0f, w1 + 5.0f), rng.uniform(0.0f, h1 - 1.0f));
    }
  }
  for (int r = 0; r < h1; ++r) {
    for (int c = 0; c < w1; ++c)
      second.at<cv::Vec2f>(r, c) = cv::Vec2f(3.0f * c + 0.25f * r, 1.5f * r);
  }
  cv::UMat merged(h, w, CV_32FC2);
  ASSERT_TRUE(ocl_mapMerge(up(first), up(second), merged, w, h, w1, h1));
  cv::Mat ref(h, w, CV_32FC2);
  Transform::mapMerge(first.ptr<float>(), second.ptr<float>(), ref.ptr<float>(), w, h, w1, h1);
  EXPECT_LE(cv::norm(down(merged), ref, cv::NORM_INF), 1e-3);

  // A strip warped through a map that stays inside the image.
  const cv::Mat src = texture(120, 90, 8);
  cv::Mat map(h, w, CV_32FC2);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c)
      map.at<cv::Vec2f>(r, c) = cv::Vec2f(rng.uniform(0.0f, 118.9f), rng.uniform(0.0f, 88.9f));
  }
  cv::UMat dst = up(cv::Mat(h, w, CV_8UC3, cv::Scalar::all(0)));
  ASSERT_TRUE(ocl_mapImage(up(src), dst, up(map)));
  const cv::Mat got = down(dst);
  int off = 0;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const cv::Vec2f p = map.at<cv::Vec2f>(r, c);
      unsigned char e[3];
      Transform::slerpColor(src.data, p[0], p[1], e, src.cols, src.rows, 3, 3);
      for (int ch = 0; ch < 3; ++ch) {
        const int d = std::abs(int(got.at<cv::Vec3b>(r, c)[ch]) - int(e[ch]));
        ASSERT_LE(d, 1) << c << "," << r;
        off += d;
      }
    }
  }
  // Truncation after float rounding: only values a hair from an integer differ.
  EXPECT_LE(off, w * h * 3 / 100);
}

TEST(OpenclMapBlend, FlowCorrectedBandMapsMatchTheCpu) {
  test::BlenderProbe& p = cpu();
  const int ws = p.lines(), hs = p.lineRows();
  cv::Mat flow(hs, ws, CV_32FC2);
  for (int r = 0; r < hs; ++r) {
    for (int c = 0; c < ws; ++c) {
      flow.at<cv::Vec2f>(r, c) = cv::Vec2f(3.0f * std::sin(r / 40.0f), 1.0f + 0.01f * c);
    }
  }
  for (int lens : {0, 3}) {
    SCOPED_TRACE(lens);
    const cv::Mat alpha = p.leftAlpha(lens).clone();
    cv::Mat alphaStack = cv::Mat::zeros(512 * kLenses, 1024, CV_32FC1);
    alpha.copyTo(alphaStack.rowRange(lens * 512, lens * 512 + 512));
    // Plane `lens` of the stack starts from the plain lens map; bands get rewritten.
    cv::Mat stack(512 * kLenses, 1024, CV_32FC2, cv::Scalar::all(-3));
    cv::UMat out = up(stack);
    ASSERT_TRUE(ocl_getLineSphereMap(up(p.leftFisheyeToLine(lens)), up(flow), up(alphaStack),
                                     up(p.leftLineToSphere()), out, ws, hs, 1024, 512, lens));
    const cv::Mat got = down(out).rowRange(lens * 512, lens * 512 + 512);
    cv::Mat ref(512, 1024, CV_32FC2, cv::Scalar::all(-3));
    p.getLineSphereMap(p.leftFisheyeToLine(lens), flow, alpha, p.leftLineToSphere(), ref, 0, 4);
    int band = 0;
    double worst = 0;
    for (int y = 0; y < 512; ++y) {
      for (int x = 0; x < 1024; ++x) {
        const float a = alpha.at<float>(y, x);
        const cv::Vec2f g = got.at<cv::Vec2f>(y, x), e = ref.at<cv::Vec2f>(y, x);
        if (!(a > 0 && a < 1)) {
          ASSERT_EQ(g, cv::Vec2f(-3, -3)) << x << "," << y;
          continue;
        }
        ++band;
        worst = std::max({worst, std::fabs(double(g[0]) - e[0]), std::fabs(double(g[1]) - e[1])});
      }
    }
    EXPECT_GT(band, 1000);
    EXPECT_LT(worst, 1e-3);
    // Other planes of the stack are not touched.
    const cv::Mat whole = down(out);
    const int other = (lens + 1) % kLenses;
    EXPECT_EQ(test::maxDiff(whole.rowRange(other * 512, other * 512 + 512), -3), 0);
  }
}

TEST(OpenclMapBlend, ResizeStepsAndResult) {
  using Steps = std::vector<std::pair<int, int>>;
  EXPECT_EQ(resizeSteps(216, 1710, 72, 570),
            (Steps{{172, 1368}, {137, 1094}, {109, 875}, {87, 700}, {72, 570}}));
  EXPECT_EQ(resizeSteps(216, 1710, 216, 1710), (Steps{{216, 1710}}));
  EXPECT_EQ(resizeSteps(216, 1710, 108, 855),
            (Steps{{172, 1368}, {137, 1094}, {109, 875}, {108, 855}}));
  EXPECT_EQ(resizeSteps(72, 570, 216, 1710), (Steps{{216, 1710}}));

  const cv::Mat strip = texture(216, 1710, 4, 4);
  cv::UMat shrunk;
  ASSERT_TRUE(opencl_resize(up(strip), shrunk, 216, 1710, 72, 570));
  // Reference: the same chain on the CPU, each step interpolated in float and
  // rounded to bytes as OpenCV's OpenCL resize does (its CPU path works in
  // fixed point and drifts by a level per step).
  cv::Mat ref = strip.clone();
  for (const auto& [w, h] : resizeSteps(216, 1710, 72, 570)) {
    cv::Mat f, next;
    ref.convertTo(f, CV_32F);
    cv::resize(f, next, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    next.convertTo(ref, CV_8U);
  }
  ASSERT_EQ(shrunk.size(), cv::Size(72, 570));
  cv::Mat diff;
  cv::absdiff(down(shrunk), ref, diff);
  EXPECT_LE(cv::norm(diff, cv::NORM_INF), 1);
  EXPECT_LT(cv::mean(diff)[0], 0.05);
}

TEST(OpenclMapBlend, SphereAlphaKeepsTheStrongestLens) {
  const int w = 8, h = 4;
  cv::UMat leftOut = cv::UMat::zeros(h, w, CV_32FC1), rightOut = cv::UMat::zeros(h, w, CV_32FC1);
  struct Step {
    int index;
    float alpha;
    float expect;
  };
  // 0.4 (lens 0), then 0.7 (lens 1) wins, 0.5 (lens 2) does not, 1 (lens 3)
  // stores 4 whose fraction 0 lets any later positive alpha (lens 4) win.
  for (const Step& s : {Step{0, 0.4f, 0.4f}, Step{1, 0.7f, 1.7f}, Step{2, 0.5f, 1.7f},
                        Step{3, 1.0f, 4.0f}, Step{4, 0.2f, 4.2f}}) {
    const cv::UMat in = up(cv::Mat(h, w, CV_32FC1, cv::Scalar(s.alpha)));
    ASSERT_TRUE(ocl_getSphereAlpha(in, in, leftOut, rightOut, s.index));
    EXPECT_NEAR(test::maxDiff(down(leftOut), s.expect), 0, 1e-5) << s.index;
    EXPECT_NEAR(test::maxDiff(down(rightOut), s.expect), 0, 1e-5) << s.index;
  }
}

}  // namespace
}  // namespace vlq
