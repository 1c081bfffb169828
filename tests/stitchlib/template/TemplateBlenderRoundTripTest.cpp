// Round trips: six fisheyes rendered from a known panorama, blended with the
// template weights, and compared with the panorama they came from.

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "SyntheticScene.h"
#include "TemplateBlender/TemplateBlender.h"

namespace vlq::test {
namespace {

constexpr int kFish = 720;
constexpr float kRadius = 352.0f;
constexpr int kOutW = 1440, kOutH = 720;

std::vector<int> sizes() { return std::vector<int>(6, kFish); }

// PSNR over the rows within +-80 degrees of latitude.
double psnr(const cv::Mat& a, const cv::Mat& b) {
  // The end of a cv::Range is exclusive: for 720 rows this is 40 to 680, so rows 40 to 679 are
  // compared.
  const cv::Range rows(static_cast<int>(std::ceil(a.rows * 10.0 / 180.0)),
                       static_cast<int>(std::floor(a.rows * 170.0 / 180.0)));
  return cv::PSNR(a.rowRange(rows), b.rowRange(rows));
}

class TemplateRoundTrip : public ::testing::Test {
 protected:
  // Rendering six fisheyes is slow, so the tests share one set. The scene and the offset must
  // exist before renderFisheyes reads them, and the tests must leave all three unchanged.
  static void SetUpTestSuite() {
    scene = new cv::Mat(halvo_test::makeSyntheticScene(kOutW, kOutH));
    offset = new std::string(halvo_test::ringOffset(6, kFish, kFish, kRadius, 10));
    fisheyes = new std::vector<cv::Mat>(halvo_test::renderFisheyes(*scene, *offset));
  }
  static void TearDownTestSuite() {
    delete scene;
    delete offset;
    delete fisheyes;
  }

  // Every call builds and initialises a fresh blender, so two calls share no blender state.
  // Without a rotation setRotation is not called at all, which differs from passing the identity.
  static cv::Mat blend(cv::InputArray rotation = cv::noArray()) {
    TemplateBlender blender(BLENDER_CPU, PANO_MONO);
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
cv::Mat* TemplateRoundTrip::scene = nullptr;
std::string* TemplateRoundTrip::offset = nullptr;
std::vector<cv::Mat>* TemplateRoundTrip::fisheyes = nullptr;

TEST_F(TemplateRoundTrip, PanoramaMatchesTheSourceAndRepeats) {
  ASSERT_EQ(fisheyes->size(), 6u);
  const cv::Mat out = blend();
  ASSERT_EQ(out.size(), cv::Size(kOutW, kOutH));
  ASSERT_EQ(out.type(), CV_8UC3);
  RecordProperty("psnr", std::to_string(psnr(out, *scene)));
  EXPECT_GE(psnr(out, *scene), 30.0);
  // A largest difference of 0 means that a second, separately built blender gives the same bytes.
  EXPECT_EQ(cv::norm(out, blend(), cv::NORM_INF), 0.0);
}

TEST_F(TemplateRoundTrip, QuarterTurnShiftsByAQuarterOfTheWidth) {
  const cv::Mat plain = blend();
  // Maps (x, y, z) to (-y, x, z), a turn of 90 degrees about z, so content moves along the rows
  // only.
  const cv::Matx33f quarter(0, -1, 0, 1, 0, 0, 0, 0, 1);
  const cv::Mat turned = blend(cv::Mat(quarter));
  // turned(r, c) shows plain(r, c - W/4).
  cv::Mat shifted;
  // With W = 1440, columns 1080 to 1439 come first, so plain column 0 lands at column 360.
  cv::hconcat(plain.colRange(kOutW - kOutW / 4, kOutW), plain.colRange(0, kOutW - kOutW / 4),
              shifted);
  RecordProperty("psnr_turned", std::to_string(psnr(turned, shifted)));
  EXPECT_GE(psnr(turned, shifted), 40.0);
  // The identity goes through setRotation, so this compares the rotated path with the plain one,
  // closely but not bit for bit.
  const cv::Mat identity = blend(cv::Mat(cv::Matx33f::eye()));
  EXPECT_GE(psnr(identity, plain), 45.0);
}

}  // namespace
}  // namespace vlq::test
