// A raw blend of mosaics made from a rendered colour scene against the colour
// blend of the same scene: compared site by site, without demosaicing, the two
// panoramas must agree.

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "RawBlenderRig.h"
#include "SeamlessBlender/SeamlessBlender.h"

namespace vlq::test {
namespace {

constexpr int kFish = 720;
constexpr int kOutW = 1440, kOutH = 720;

// PSNR of two 12-bit mosaics over the rows within +-80 degrees of latitude.
double mosaicPsnr(const cv::Mat& a, const cv::Mat& b) {
  const cv::Range rows(static_cast<int>(std::ceil(a.rows * 10.0 / 180.0)),
                       static_cast<int>(std::floor(a.rows * 170.0 / 180.0)));
  cv::Mat fa, fb;
  a.rowRange(rows).convertTo(fa, CV_64F);
  b.rowRange(rows).convertTo(fb, CV_64F);
  const double mse = cv::norm(fa, fb, cv::NORM_L2SQR) / static_cast<double>(fa.total());
  return 10.0 * std::log10(4095.0 * 4095.0 / std::max(mse, 1e-12));
}

TEST(RawRoundTrip, MosaicBlendAgreesWithTheColourBlend) {
  const RawRig rig(kFish, kOutW, 352.0f / kFish);
  for (const PANOTYPE pano : {PANO_MONO, PANO_STEREO_LEFT_TOP}) {
    SCOPED_TRACE(pano);
    SeamlessBlender colour(BLENDER_CPU, pano), raw(BLENDER_RAW, pano);
    colour.setSpeed(SPEED_MEDIUM);
    raw.setSpeed(SPEED_MEDIUM);
    ASSERT_TRUE(colour.init(rig.offset, rig.sizes(), rig.sizes(), kOutW, kOutH));
    ASSERT_TRUE(raw.init(rig.offset, rig.sizes(), rig.sizes(), kOutW, kOutH));
    cv::Mat bgr, mosaic;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(colour.blendImage(rig.colour, bgr));
    ASSERT_TRUE(raw.blendImage(rig.mosaics, mosaic));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(mosaic.type(), CV_16UC1);
    ASSERT_EQ(mosaic.size(), bgr.size());
    const int eyes = pano == PANO_MONO ? 1 : 2;
    for (int eye = 0; eye < eyes; ++eye) {
      const cv::Range rows(eye * kOutH, (eye + 1) * kOutH);
      const double psnr = mosaicPsnr(mosaic.rowRange(rows), mosaicOf(bgr.rowRange(rows)));
      RecordProperty("psnr_eye" + std::to_string(eye) + "_type" + std::to_string(pano),
                     std::to_string(psnr));
      std::printf("mosaic PSNR (panorama type %d, eye %d): %.2f dB\n", pano, eye, psnr);
      EXPECT_GT(psnr, 34.0);  // 37 dB when written
    }
  }
}

}  // namespace
}  // namespace vlq::test
