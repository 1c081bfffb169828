// The stitch manager's calibrator on six images: blank frames keep the start
// ring, the rig's fisheyes give the rig, and an injected seed repeats a run.
// Plain build only: the calibration is too slow under the sanitizers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RigFixture.h"
#include "Stitcher/StitchManager.h"

namespace {

using vlq::StitchManager;

void silently(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  body();
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
}

TEST(StitchManagerCalibrator, BlankFramesKeepTheStartRingAndSeedsRepeat) {
  const cv::Size frame(640, 480);
  auto run = [&](std::vector<cv::Mat> images, unsigned seed, int& status) {
    StitchManager manager;
    manager.setRandomSeed(seed);
    std::vector<float> cx(6, 320.0f), cy(6, 240.0f), r(6, 307.2f);
    std::vector<int> widths(6, 640), heights(6, 480), types(6, 12);
    manager.initParams(cx, cy, r, widths, heights, types, vlq::Lens::LENSVER(7),
                       vlq::PANO_LEFT_EYE, vlq::PLATFORM_HOST);
    EXPECT_TRUE(manager.hasCalibrator());
    std::string out;
    silently([&] {
      manager.addImage(images);
      status = manager.getOffset(out, vlq::OFFSET_RIGHT);
    });
    return out;
  };
  int status = -5;
  const std::string blank = run(std::vector<cv::Mat>(6, cv::Mat::zeros(frame, CV_8UC3)), 1, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(blank, halvo_test::nominalRing(7, 12, frame, 320.0f, 240.0f, 307.2f));

  const halvo_test::Rig rig = halvo_test::makeRig(31);
  const std::vector<cv::Mat> images = halvo_test::renderRig(rig, halvo_test::rigScene());
  const std::string first = run(images, 9, status);
  EXPECT_EQ(status, 100);
  EXPECT_EQ(run(images, 9, status), first);
  for (const auto& difference : halvo_test::compareOffsets(first, rig.truth)) {
    EXPECT_LT(difference.degrees(), 0.2);
  }
}

}  // namespace
