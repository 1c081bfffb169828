// Round trips: six fisheyes rendered from a known panorama, stitched, and
// compared with the panorama they came from.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "BlenderTestRig.h"
#include "FisheyeRenderer.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "SyntheticScene.h"

namespace vlq::test {
namespace {

// The fisheyes resolve about 4 pixels per degree near the seams; so does the
// panorama they are stitched into and compared with.
constexpr int kFish = 720;
constexpr float kRadius = 352.0f;
constexpr int kOutW = 1440, kOutH = 720;
constexpr int kLensType = 10;

std::vector<int> sizes() { return std::vector<int>(6, kFish); }

// Rows within +-80 degrees of latitude.
cv::Range midLatitudes(int rows) {
  return cv::Range(static_cast<int>(std::ceil(rows * 10.0 / 180.0)),
                   static_cast<int>(std::floor(rows * 170.0 / 180.0)));
}

double psnr(const cv::Mat& a, const cv::Mat& b) {
  const cv::Range rows = midLatitudes(a.rows);
  return cv::PSNR(a.rowRange(rows), b.rowRange(rows));
}

// Mean absolute error per channel over the masked pixels of the mid latitudes.
double meanError(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  const cv::Range rows = midLatitudes(a.rows);
  cv::Mat diff;
  cv::absdiff(a.rowRange(rows), b.rowRange(rows), diff);
  const cv::Scalar m = cv::mean(diff, mask.rowRange(rows));
  return (m[0] + m[1] + m[2]) / 3.0;
}

double medianMagnitude(const cv::Mat& flow) {
  std::vector<float> mags;
  mags.reserve(flow.total());
  for (int r = 0; r < flow.rows; ++r)
    for (int c = 0; c < flow.cols; ++c) {
      const cv::Point2f f = flow.at<cv::Point2f>(r, c);
      mags.push_back(std::hypot(f.x, f.y));
    }
  std::nth_element(mags.begin(), mags.begin() + mags.size() / 2, mags.end());
  return mags[mags.size() / 2];
}

class RoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene = new cv::Mat(halvo_test::makeSyntheticScene(kOutW, kOutH));
    offset = new std::string(ringOffset(6, kFish, kRadius, kLensType));
    fisheyes = new std::vector<cv::Mat>(halvo_test::renderFisheyes(*scene, *offset));
  }
  static void TearDownTestSuite() {
    delete scene;
    delete offset;
    delete fisheyes;
  }

  static cv::Mat stitch(PANOTYPE pano, cv::InputArray rotation = cv::noArray()) {
    SeamlessBlender blender(BLENDER_CPU, pano);
    blender.setSpeed(SPEED_MEDIUM);
    EXPECT_TRUE(blender.init(*offset, sizes(), sizes(), kOutW, kOutH));
    if (!rotation.empty()) blender.setRotation(rotation);
    cv::Mat out;
    EXPECT_TRUE(blender.blendImage(*fisheyes, out));
    return out;
  }

  static cv::Mat* scene;
  static std::string* offset;
  static std::vector<cv::Mat>* fisheyes;
};
cv::Mat* RoundTrip::scene = nullptr;
std::string* RoundTrip::offset = nullptr;
std::vector<cv::Mat>* RoundTrip::fisheyes = nullptr;

TEST_F(RoundTrip, MonoPanoramaMatchesTheSource) {
  ASSERT_EQ(fisheyes->size(), 6u);
  const cv::Mat out = stitch(PANO_MONO);
  ASSERT_EQ(out.size(), cv::Size(kOutW, kOutH));
  ASSERT_EQ(out.type(), CV_8UC3);
  RecordProperty("psnr", std::to_string(psnr(out, *scene)));
  EXPECT_GE(psnr(out, *scene), 30.0);

  // The same blend on a probe shows the zones and the flows; the facade adds
  // nothing to the pixels.
  BlenderProbe probe;
  probe.setSpeed(SPEED_MEDIUM);
  ASSERT_TRUE(probe.init(*offset, sizes(), sizes(), kOutW, kOutH));
  cv::Mat again;
  ASSERT_TRUE(probe.blendImage(*fisheyes, again));
  EXPECT_EQ(cv::norm(out, again, cv::NORM_INF), 0.0);

  cv::Mat band, exclusive;
  probe.zoneMasks(band, exclusive);
  const double bandError = meanError(out, *scene, band);
  const double exclusiveError = meanError(out, *scene, exclusive);
  RecordProperty("band_error", std::to_string(bandError));
  RecordProperty("exclusive_error", std::to_string(exclusiveError));
  EXPECT_LE(bandError, 1.5 * exclusiveError);

  double largestMedian = 0.0;
  for (int s = 0; s < 6; ++s) {
    for (const cv::Mat& flow : {probe.flowLR(s), probe.flowRL(s)}) {
      const double median = medianMagnitude(flow);
      largestMedian = std::max(largestMedian, median);
      EXPECT_LT(median, 0.5) << "seam " << s;
    }
  }
  RecordProperty("largest_median_flow", std::to_string(largestMedian));
  // The poles are filled from the next row in.
  EXPECT_EQ(cv::norm(out.row(0), out.row(1), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(out.row(kOutH - 2), out.row(kOutH - 1), cv::NORM_INF), 0.0);
}

TEST_F(RoundTrip, FlowRepairsAMisalignedLens) {
  // Lens 0 is calibrated half a degree off (about 2 strip pixels): across its
  // two seams the lenses disagree, which a cross-fade shows as double edges,
  // unless the flow pulls them together.
  const std::string wrong = ringOffset(6, kFish, kRadius, kLensType, 0.5f);
  BlenderProbe probe;
  probe.setSpeed(SPEED_MEDIUM);
  ASSERT_TRUE(probe.init(wrong, sizes(), sizes(), kOutW, kOutH));
  cv::Mat withFlow, withoutFlow;
  ASSERT_TRUE(probe.blendImage(*fisheyes, withFlow));
  double repaired[6], aligned[6];
  for (int s = 0; s < 6; ++s) repaired[s] = probe.seamDisagreement(*fisheyes, s);
  ASSERT_TRUE(probe.blendWithoutFlow(*fisheyes, withoutFlow));
  for (int s = 0; s < 6; ++s) aligned[s] = probe.seamDisagreement(*fisheyes, s);

  for (int s : {5, 0}) {  // the seams of lens 0
    RecordProperty("seam" + std::to_string(s) + "_with_flow", std::to_string(repaired[s]));
    RecordProperty("seam" + std::to_string(s) + "_without_flow", std::to_string(aligned[s]));
    EXPECT_LT(repaired[s], 0.5 * aligned[s]) << "seam " << s;
  }
  // Where the calibration is right the flow has next to nothing to do.
  for (int s = 1; s < 5; ++s) EXPECT_LT(repaired[s], aligned[s] + 0.5) << "seam " << s;
  // And the blend itself changes around lens 0's seams.
  EXPECT_GT(cv::norm(withFlow, withoutFlow, cv::NORM_INF), 10.0);
}

TEST_F(RoundTrip, StereoStacksTheEyesInOrder) {
  const cv::Mat left = stitch(PANO_LEFT_EYE);
  const cv::Mat right = stitch(PANO_RIGHT_EYE);
  // A scene at infinity looks the same from both eyes.
  EXPECT_GE(psnr(left, *scene), 30.0);
  EXPECT_GE(psnr(right, *scene), 30.0);
  // The eyes cut their seams 30 degrees apart.
  EXPECT_GT(cv::norm(left, right, cv::NORM_INF), 0.0);

  const struct {
    PANOTYPE type;
    const cv::Mat* top;
    const cv::Mat* bottom;
  } cases[] = {{PANO_STEREO_LEFT_TOP, &left, &right}, {PANO_STEREO_RIGHT_TOP, &right, &left}};
  for (const auto& c : cases) {
    const cv::Mat out = stitch(c.type);
    ASSERT_EQ(out.size(), cv::Size(kOutW, 2 * kOutH)) << c.type;
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(out.rowRange(0, kOutH), *c.top, cv::NORM_INF), 0.0) << c.type;
    EXPECT_EQ(cv::norm(out.rowRange(kOutH, 2 * kOutH), *c.bottom, cv::NORM_INF), 0.0) << c.type;
  }
}

TEST_F(RoundTrip, QuarterTurnShiftsByAQuarterOfTheWidth) {
  const cv::Mat plain = stitch(PANO_MONO);
  const cv::Matx33f quarter(0, -1, 0, 1, 0, 0, 0, 0, 1);
  const cv::Mat turned = stitch(PANO_MONO, cv::Mat(quarter));
  // turned(r, c) shows plain(r, c - W/4).
  cv::Mat shifted;
  cv::hconcat(plain.colRange(kOutW - kOutW / 4, kOutW), plain.colRange(0, kOutW - kOutW / 4),
              shifted);
  EXPECT_GE(psnr(turned, shifted), 40.0);

  const cv::Mat identity = stitch(PANO_MONO, cv::Mat(cv::Matx33f::eye()));
  EXPECT_GE(psnr(identity, plain), 45.0);
}

TEST_F(RoundTrip, FramesReuseThePreviousFlowAndStayDeterministic) {
  auto blender = [] {
    auto b = std::make_unique<SeamlessBlender>(BLENDER_CPU, PANO_MONO);
    b->setSpeed(SPEED_MEDIUM);
    EXPECT_TRUE(b->init(*offset, sizes(), sizes(), kOutW, kOutH));
    return b;
  };
  cv::Mat image, firstFrame, secondFrame, rerun, afterReset;
  ASSERT_TRUE(blender()->blendImage(*fisheyes, image));
  auto video = blender();
  ASSERT_TRUE(video->blendFrame(*fisheyes, firstFrame));
  EXPECT_EQ(cv::norm(image, firstFrame, cv::NORM_INF), 0.0);
  ASSERT_TRUE(video->blendFrame(*fisheyes, secondFrame));
  // The second frame starts its flow from the first one's (which keeps 70 %
  // of it on every level), so the flow moves by a fraction of a pixel and the
  // panorama by a level or so; most where the strips are stretched near the
  // poles.
  cv::Mat diff;
  cv::absdiff(firstFrame, secondFrame, diff);
  const cv::Mat mid = diff.rowRange(midLatitudes(kOutH)).reshape(1);
  EXPECT_LE(cv::norm(mid, cv::NORM_INF), 2.0);
  EXPECT_LT(cv::countNonZero(mid > 1), static_cast<int>(mid.total() / 10000));
  video->resetFrame();
  ASSERT_TRUE(video->blendFrame(*fisheyes, afterReset));
  EXPECT_EQ(cv::norm(image, afterReset, cv::NORM_INF), 0.0);

  ASSERT_TRUE(blender()->blendImage(*fisheyes, rerun));
  EXPECT_EQ(cv::norm(image, rerun, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace vlq::test
