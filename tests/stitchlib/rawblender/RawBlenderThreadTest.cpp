// The raw blender's threads side by side: two eyes on their own threads, each
// with six seam threads and eight band threads, twice over the same blender.

#include <gtest/gtest.h>

#include "RawBlenderRig.h"
#include "SeamlessBlender/SeamlessBlender.h"

namespace vlq::test {
namespace {

TEST(RawBlenderThreads, StereoBlendsAgreeRunAfterRun) {
  const RawRig rig(128, 512);
  SeamlessBlender stereo(BLENDER_RAW, PANO_STEREO_LEFT_TOP);
  stereo.setSpeed(SPEED_FAST);
  ASSERT_TRUE(stereo.init(rig.offset, rig.sizes(), rig.sizes(), 256, 128));
  cv::Mat first, second;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(stereo.blendImage(rig.mosaics, first));
  ASSERT_TRUE(stereo.blendFrame(rig.mosaics, second));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(first.size(), cv::Size(256, 256));
  EXPECT_EQ(cv::countNonZero(first != second), 0);
  EXPECT_GT(cv::countNonZero(first.rowRange(0, 128) != first.rowRange(128, 256)), 0);
}

}  // namespace
}  // namespace vlq::test
