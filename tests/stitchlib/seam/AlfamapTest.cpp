// Seam alpha maps built from a small rendered rig: patch layout, the maps'
// sums and ranges, the grid form, the map without dilation, and refusals.

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>

#include "SeamTestRig.h"
#include "opticalFlow/optical_flow/AlfamapImpl.h"

namespace {

using seam_test::Rig;

// One column per degree, so 10 degrees of overlap is 10 columns and a strip is 20.
constexpr int kW = 360, kH = 180, kFish = 96;

const Rig& rig() {
  static const Rig r = seam_test::makeRig(kFish, kW);
  return r;
}

TEST(SeamAlphaMaps, PatchOffsetsFollowTheSeamsBetweenNominalYaws) {
  const std::vector<float> yaws = {0, 60, 120, 180, 240, 300};
  struct Case {
    int type;
    std::vector<int> offsets;
    std::vector<float> angles;
  };
  // A seam's offset is its angle x 4096 / 360 - 113, rounded and wrapped into half a turn either
  // side of the middle. Type 1 at 240 degrees: 2617.67 - 4096 gives -1478. The angles themselves
  // are not wrapped.
  const std::vector<Case> cases = {
      {0, {-454, 228, 911, 1594, -1820, -1137}, {-30, 30, 90, 150, 210, 270}},
      {1, {-796, -113, 570, 1252, 1935, -1478}, {-60, 0, 60, 120, 180, 240}},
      {2, {-113, 570, 1252, 1935, -1478, -796}, {0, 60, 120, 180, 240, 300}},
  };
  for (const Case& c : cases) {
    std::vector<int> offsets;
    std::vector<float> angles;
    vlq::alfamap_impl::get_stitching_patch_offset(yaws, offsets, angles, 4096, 0, 113, c.type);
    EXPECT_EQ(offsets, c.offsets) << "type " << c.type;
    EXPECT_EQ(angles, c.angles) << "type " << c.type;
  }
}

TEST(SeamAlphaMaps, MapsLieInTheUnitRangeAndSumToOne) {
  vlq::Alfamap alfamap;
  ASSERT_TRUE(seam_test::build(alfamap, rig(), rig().images, kW, kH));
  const auto maps = seam_test::alphas(alfamap);
  for (const cv::Mat& m : maps) ASSERT_EQ(m.size(), cv::Size(kW, kH));
  EXPECT_TRUE(seam_test::inUnitRange(maps));
  EXPECT_LT(seam_test::sumError(maps), 1e-5);
  // Each lens owns the middle of its own patch: lens i looks at column
  // W/2 + W i / 6 (longitude 180 - 60 i in the maps' convention).
  for (int i = 0; i < 6; ++i) {
    // The column wraps: lens 4 gives 180 + 240 = 420, so column 60. It lies 20 columns from the
    // nearest strip, hence a weight of exactly 1.
    const int column = (kW / 2 + kW * i / 6) % kW;
    EXPECT_EQ(maps[i].at<float>(kH / 2, column), 1.0f) << "lens " << i;
  }
}

TEST(SeamAlphaMaps, GridMapsRepeatTheirFirstColumnAndRow) {
  vlq::Alfamap alfamap;
  ASSERT_TRUE(seam_test::build(alfamap, rig(), rig().images, kW, kH, 0, true));
  for (const cv::Mat& m : seam_test::alphas(alfamap)) {
    EXPECT_EQ(cv::norm(m.col(kW - 1), m.col(0), cv::NORM_INF), 0.0);
    // The top and bottom rows must match too, although they lie at opposite poles.
    EXPECT_EQ(cv::norm(m.row(kH - 1), m.row(0), cv::NORM_INF), 0.0);
  }
}

TEST(SeamAlphaMaps, SmallPanoramasAreCutAtFullSize) {
  vlq::alfamap_impl impl;
  ASSERT_EQ(impl.init(rig().offset, kW, kH, 10.0f, kFish, kFish, 0, false), 0);
  // Strips of 2048 rows are shrunk to 400 for the cut; 180 rows are fewer than that and are not
  // enlarged.
  EXPECT_EQ(impl.scale(), 1.0f);
  EXPECT_EQ(impl.overlap(), 10);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(impl.feed(rig().images[i], i), 0);
  ASSERT_EQ(impl.commit(), 0);
  for (const cv::Mat& mask : impl.masks()) EXPECT_EQ(mask.size(), cv::Size(20, kH));
}

TEST(SeamAlphaMaps, TheUndilatedMapMatchesOutsideTheSeamStripsAndSumsToOne) {
  vlq::alfamap_impl impl;
  ASSERT_EQ(impl.init(rig().offset, kW, kH, 10.0f, kFish, kFish, 0, false), 0);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(impl.feed(rig().images[i], i), 0);
  ASSERT_EQ(impl.commit(), 0);
  // One flag per column. Offsets count from the middle, so seam 0's -40 marks columns 140 to 159.
  // The index below is reduced twice because % keeps a negative sign. Six strips flag 120 columns,
  // leaving 240 to compare.
  cv::Mat inStrip(1, kW, CV_8UC1, cv::Scalar(0));
  for (int offset : impl.patchOffsets())
    for (int c = 0; c < impl.stripWidth(); ++c) inStrip.at<uchar>(((kW / 2 + offset + c) % kW + kW) % kW) = 1;
  std::vector<cv::Mat> plain(6);
  for (int i = 0; i < 6; ++i) {
    // Composed after commit, from the masks the cut has settled.
    ASSERT_EQ(impl.composeAlfa(plain[i], i), 0);
    for (int c = 0; c < kW; ++c) {
      if (inStrip.at<uchar>(c)) continue;
      EXPECT_EQ(cv::norm(plain[i].col(c), impl.finalAlfas()[i].col(c), cv::NORM_INF), 0.0)
          << "lens " << i << " column " << c;
    }
  }
  EXPECT_TRUE(seam_test::inUnitRange(plain));
  EXPECT_LT(seam_test::sumError(plain), 1e-5);
  cv::Mat unused;
  // Valid cameras are 0 to 5.
  EXPECT_EQ(impl.composeAlfa(unused, 6), -1);
}

TEST(SeamAlphaMaps, RefusalsReportMinusOne) {
  const std::string& offset = rig().offset;
  vlq::Alfamap alfamap;
  EXPECT_EQ(alfamap.init("6_not_an_offset", kW, kH, 10.0f, kFish, kFish, 0, false), -1);
  EXPECT_EQ(alfamap.init("", kW, kH, 10.0f, kFish, kFish, 0, false), -1);
  EXPECT_EQ(alfamap.init(offset, 0, kH, 10.0f, kFish, kFish, 0, false), -1);
  // Half a degree is half a column here, which truncates to an overlap of 0.
  EXPECT_EQ(alfamap.init(offset, kW, kH, 0.5f, kFish, kFish, 0, false), -1);  // no strip
  EXPECT_EQ(alfamap.init(offset, kW, kH, 10.0f, 0, kFish, 0, false), -1);
  // The same object accepts a good init after five refused ones.
  ASSERT_EQ(alfamap.init(offset, kW, kH, 10.0f, kFish, kFish, 0, false), 0);

  cv::Mat image = rig().images[0].clone();
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  cv::Mat small;
  cv::resize(image, small, cv::Size(kFish / 2, kFish / 2));
  const int step = static_cast<int>(image.step[0]);
  EXPECT_EQ(alfamap.feed(image.data, kFish, kFish, 3, step, -1), -1);
  EXPECT_EQ(alfamap.feed(image.data, kFish, kFish, 3, step, 6), -1);
  EXPECT_EQ(alfamap.feed(grey.data, kFish, kFish, 1, kFish, 0), -1);
  // Lens images must have the size given to init: 48 x 48 does not match 96 x 96.
  EXPECT_EQ(alfamap.feed(small.data, small.cols, small.rows, 3, static_cast<int>(small.step[0]), 0), -1);
  EXPECT_EQ(alfamap.feed(nullptr, kFish, kFish, 3, step, 0), -1);
  // A row of 96 three-byte pixels needs 288 bytes, and this step claims 287.
  EXPECT_EQ(alfamap.feed(image.data, kFish, kFish, 3, step - 1, 0), -1);
  // Succeeds after the four refused feeds for lens 0, so a refusal does not count as feeding the
  // lens.
  ASSERT_EQ(alfamap.feed(image.data, kFish, kFish, 3, step, 0), 0);
  EXPECT_EQ(alfamap.feed(image.data, kFish, kFish, 3, step, 0), -1);  // fed twice
  // Lenses 1 to 5 were never fed.
  EXPECT_EQ(alfamap.commit(), -1);

  // An arbitrary non-null address, not read through; it shows that the call resets the pointer.
  // The -1 sizes serve the same purpose.
  float* data = reinterpret_cast<float*>(&image);
  int cols = -1, rows = -1, rowStep = -1;
  alfamap.getRefAlfamap(data, cols, rows, rowStep, 0);  // nothing composed yet
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(cols + rows + rowStep, 0);
}

TEST(SeamAlphaMaps, ReadingMapsChecksIndexAndBufferSize) {
  vlq::Alfamap alfamap;
  ASSERT_TRUE(seam_test::build(alfamap, rig(), rig().images, kW, kH));
  for (int bad : {-1, 6}) {
    float* data = reinterpret_cast<float*>(&alfamap);
    int cols = -1, rows = -1, step = -1;
    alfamap.getRefAlfamap(data, cols, rows, step, bad);
    EXPECT_EQ(data, nullptr) << bad;
    EXPECT_EQ(cols + rows + step, 0) << bad;
  }
  // -1 lies outside the alpha range, so a pixel the copy missed would show up.
  cv::Mat buffer(kH, kW, CV_32FC1, cv::Scalar(-1.0f));
  alfamap.getCopyOfAlfamap(buffer.ptr<float>(), kW, kH, static_cast<int>(buffer.step[0]), 2);
  EXPECT_EQ(cv::norm(buffer, seam_test::alpha(alfamap, 2), cv::NORM_INF), 0.0);
  cv::Mat narrow(kH, kW - 1, CV_32FC1, cv::Scalar(-1.0f));
  // A buffer of the wrong size raises an exception instead of returning a code, and the count
  // below confirms that no pixel was written first.
  EXPECT_THROW(alfamap.getCopyOfAlfamap(narrow.ptr<float>(), kW - 1, kH,
                                        static_cast<int>(narrow.step[0]), 2),
               cv::Exception);
  EXPECT_EQ(cv::countNonZero(narrow != -1.0f), 0);
}

TEST(SeamAlphaMaps, DestroyingWithFeedsRunningIsClean) {
  auto alfamap = std::make_unique<vlq::Alfamap>();
  ASSERT_EQ(alfamap->init(rig().offset, kW, kH, 10.0f, kFish, kFish, 0, false), 0);
  for (int i = 0; i < 6; ++i) {
    // These are the shared rig's own pixels, not a copy. The rig is static, so they outlive the
    // object being destroyed.
    cv::Mat& image = const_cast<cv::Mat&>(rig().images[i]);
    ASSERT_EQ(alfamap->feed(image.data, kFish, kFish, 3, static_cast<int>(image.step[0]), i), 0);
  }
  // Destroys the object between feed and commit. Nothing is checked afterwards: the test passes if
  // the destructor returns without crashing or hanging.
  alfamap.reset();
}

}  // namespace
