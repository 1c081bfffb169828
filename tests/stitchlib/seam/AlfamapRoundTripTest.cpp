// Seam alpha maps at working sizes: the full-size layout and archive, and the
// render -> alphas -> weighted blend round trip.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "SeamTestRig.h"
#include "opticalFlow/optical_flow/AlfamapImpl.h"

namespace {

using seam_test::Rig;

// Rows within +-80 degrees of latitude.
cv::Range midLatitudes(int rows) {
  // Rounds inwards at both ends: 512 rows give 29 to 483, and since the end is exclusive the last
  // row used is 482.
  return cv::Range(static_cast<int>(std::ceil(rows * 10.0 / 180.0)),
                   static_cast<int>(std::floor(rows * 170.0 / 180.0)));
}

// The six lens remaps weighted by the alphas.
cv::Mat blend(const Rig& rig, const std::vector<cv::Mat>& images,
              const std::vector<cv::Mat>& alphas) {
  const cv::Size size = alphas[0].size();
  cv::Mat sum = cv::Mat::zeros(size, CV_32FC3);
  for (int i = 0; i < 6; ++i) {
    const cv::Mat map = seam_test::lensMap(rig, i, size.width, size.height);
    cv::Mat warped, warpedF, weight;
    // Points outside the lens image turn black, so an alpha that gives weight there darkens the
    // result and lowers the PSNR.
    cv::remap(images[i], warped, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    warped.convertTo(warpedF, CV_32FC3);
    // The one-channel alpha is repeated three times because mul needs matching channels.
    cv::cvtColor(alphas[i], weight, cv::COLOR_GRAY2BGR);
    sum += warpedF.mul(weight);
  }
  cv::Mat out;
  // The total is rounded and clamped to bytes once, after all six lenses are added.
  sum.convertTo(out, CV_8UC3);
  return out;
}

TEST(SeamAlphaMapsFullSize, LayoutMasksAndArchiveAt4096) {
  const Rig rig = seam_test::makeRig(256, 1024);
  vlq::alfamap_impl impl;
  ASSERT_EQ(impl.init(rig.offset, 4096, 2048, 10.0f, 256, 256, 0, false), 0);
  // 10 degrees of 4096 columns is 113.78, with the fraction dropped; a strip is twice that.
  EXPECT_EQ(impl.overlap(), 113);
  EXPECT_EQ(impl.stripWidth(), 226);
  // This is 400 / 2048: a 226 x 2048 strip shrinks to the 44 x 400 masks checked below.
  EXPECT_EQ(impl.scale(), 0.1953125f);
  // Offsets count from the middle column. Seam 0 at -30 degrees gives -341.33 - 113, rounded to
  // -454; seam 4 at 210 gives 2276.33, less 4096 for the wrap, so -1820.
  EXPECT_EQ(impl.patchOffsets(), (std::vector<int>{-454, 228, 911, 1594, -1820, -1137}));
  // Each width is the distance to the next seam plus one strip: 228 + 454 + 226 = 908.
  EXPECT_EQ(impl.patchWidths(), (std::vector<int>{908, 909, 909, 908, 909, 909}));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(impl.feed(rig.images[i], i), 0);
  ASSERT_EQ(impl.commit(), 0);
  for (const cv::Mat& mask : impl.masks()) EXPECT_EQ(mask.size(), cv::Size(44, 400));
  // Camera 3's patch starts at column 3642 and wraps to column 0.
  const cv::Mat& camera3 = impl.finalAlfas()[3];
  EXPECT_EQ(camera3.at<float>(1024, 4095), 1.0f);
  EXPECT_EQ(camera3.at<float>(1024, 0), 1.0f);
  EXPECT_EQ(camera3.at<float>(1024, 3641), 0.0f);

  void* block = nullptr;
  int length = 0;
  ASSERT_EQ(impl.createAlfaArchive(block, length), 0);
  // 88 header bytes + 6 x 44 x 400 mask bytes.
  EXPECT_EQ(length, 105688);

  // A vertex grid one larger each way.
  vlq::alfamap_impl grid;
  ASSERT_EQ(grid.loadAlfaArchive(block, 4097, 2049, true, length), 0);
  EXPECT_EQ(grid.overlap(), 113);
  for (const cv::Mat& m : grid.finalAlfas()) {
    EXPECT_EQ(m.size(), cv::Size(4097, 2049));
    EXPECT_EQ(cv::norm(m.col(4096), m.col(0), cv::NORM_INF), 0.0);
  }
  void* again = nullptr;
  int againLength = 0;
  ASSERT_EQ(grid.createAlfaArchive(again, againLength), 0);
  ASSERT_EQ(againLength, length);
  // The archive must not depend on the panorama size it was loaded at.
  EXPECT_EQ(std::memcmp(again, block, length), 0);
  vlq::alfamap_impl::releaseAlfaArchive(again);
  vlq::alfamap_impl::releaseAlfaArchive(block);
}

class RoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig = new Rig(seam_test::makeRig(512, 1024)); }
  static void TearDownTestSuite() { delete rig; }
  static Rig* rig;
};
Rig* RoundTrip::rig = nullptr;

TEST_F(RoundTrip, WeightedLensRemapsReproduceTheScene) {
  vlq::Alfamap alfamap;
  ASSERT_TRUE(seam_test::build(alfamap, *rig, rig->images, 1024, 512));
  const auto alphas = seam_test::alphas(alfamap);
  EXPECT_TRUE(seam_test::inUnitRange(alphas));
  EXPECT_LT(seam_test::sumError(alphas), 1e-5);
  const cv::Mat pano = blend(*rig, rig->images, alphas);
  const cv::Range rows = midLatitudes(512);
  const double psnr = cv::PSNR(pano.rowRange(rows), rig->scene.rowRange(rows));
  // 30 dB allows a root-mean-square error of about 8 levels out of 255.
  EXPECT_GE(psnr, 30.0);
}

TEST_F(RoundTrip, GridMapsCloseOnThemselves) {
  vlq::Alfamap alfamap;
  ASSERT_TRUE(seam_test::build(alfamap, *rig, rig->images, 1024, 512, 0, true));
  for (const cv::Mat& m : seam_test::alphas(alfamap)) {
    EXPECT_EQ(cv::norm(m.col(1023), m.col(0), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(m.row(511), m.row(0), cv::NORM_INF), 0.0);
  }
}

TEST_F(RoundTrip, TheSeamGoesAroundADiscOnlyOneLensSees) {
  // The middle of seam 1 (between lenses 0 and 1) on the equator.
  vlq::alfamap_impl layout;
  // The layout is known after init, so this object needs no feeds or commit.
  ASSERT_EQ(layout.init(rig->offset, 1024, 512, 10.0f, 512, 512, 0, false), 0);
  // 512 + 57 + 28 = column 597, at 30 degrees from the middle.
  const cv::Point centre(512 + layout.patchOffsets()[1] + layout.overlap(), 256);
  const cv::Mat map0 = seam_test::lensMap(*rig, 0, 1024, 512);
  const cv::Vec2f at = map0.at<cv::Vec2f>(centre);
  // Confirms that lens 0 sees this point, or the disc would be painted in the wrong place.
  ASSERT_GT(at[0], 0.0f);

  std::vector<cv::Mat> images = rig->images;
  // Copying the vector shares the pixels, so without this clone the disc would be drawn into the
  // suite's shared rig.
  images[0] = images[0].clone();
  cv::circle(images[0], cv::Point(cvRound(at[0]), cvRound(at[1])), 12, cv::Scalar(255, 0, 255),
             cv::FILLED);
  vlq::Alfamap alfamap;
  ASSERT_TRUE(seam_test::build(alfamap, *rig, images, 1024, 512));
  const float a0 = seam_test::alpha(alfamap, 0).at<float>(centre);
  const float a1 = seam_test::alpha(alfamap, 1).at<float>(centre);
  // Either lens may win, but the centre must lie clear of the blended zone, with no mixed weights.
  EXPECT_TRUE((a0 == 0.0f && a1 == 1.0f) || (a0 == 1.0f && a1 == 0.0f)) << a0 << " " << a1;
}

}  // namespace
