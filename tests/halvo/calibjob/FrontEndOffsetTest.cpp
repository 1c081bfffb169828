// The front end and the calibration step where the auto-calibration itself
// runs (default offsets on blank frames, featureless photos), in process.

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "RigFixture.h"
#include "support/CalibrationSteps.h"

namespace {

using halvo_test::ScratchDir;
using namespace calibration_test;

TEST(CalibrationWrapper, DefaultOffsetIsTheStartRingWithTheCircles) {
  AutoStitcherWrapper wrapper(kVersion7, 6);
  std::string first, second;
  const std::string log = captured([&] {
    wrapper.addOrigin(setOf(std::vector<cv::Mat>(6, cv::Mat(480, 640, CV_8UC3, cv::Scalar(1)))));
    wrapper.findDefaultCircle();
    EXPECT_EQ(wrapper.getOffset(first, vlq::PANO_MONO, true), 0);
    EXPECT_EQ(wrapper.getOffset(second, vlq::PANO_RIGHT_EYE, true), 0);
  });
  EXPECT_EQ(first, halvo_test::nominalRing(7, 12, cv::Size(640, 480), 320, 240, 307.2f));
  EXPECT_EQ(second, first);
  const auto info = logTexts(log, "INFO");
  EXPECT_EQ(std::count(info.begin(), info.end(), "use default offset"), 2) << log;
}

TEST(CalibrationStep, DefaultOffsetFillsEveryEyeAndClearsTheRequest) {
  ScratchDir dir("calib-eyes");
  const std::vector<std::string> photos = flatPhotos(dir, cv::Size(64, 48));
  StitchParam param = paramWith(InputParam::kImage, photos);
  param.blend.useDefaultOffset = true;
  param.blend.lensType = 10;  // not read
  param.blend.mode = vlq::halvo::kStereoTopLeft;
  const CalibrationRun run = calibrate(param);
  EXPECT_FALSE(run.calibrationLeft);
  EXPECT_TRUE(run.errors.empty()) << run.output;
  const std::string ring = halvo_test::nominalRing(7, 12, cv::Size(64, 48), 32, 24, 30.72f);
  EXPECT_EQ(param.blend.offset.pano, ring);
  EXPECT_EQ(param.blend.offset.stereoLeft, ring);
  EXPECT_EQ(param.blend.offset.stereoRight, ring);
  const std::string printed = "got pano offset" + ring;
  const size_t pano = run.output.find(printed);
  const size_t left = run.output.find("got stereo left offset" + ring);
  const size_t right = run.output.find("got stereo right offset" + ring);
  ASSERT_NE(pano, std::string::npos) << run.output;
  EXPECT_LT(pano, left);
  EXPECT_LT(left, right);
  EXPECT_NE(right, std::string::npos);
}

TEST(CalibrationStep, FeaturelessPhotosFailThePanoOffset) {
  ScratchDir dir("calib-featureless");
  const std::vector<std::string> photos = flatPhotos(dir, cv::Size(64, 48));
  StitchParam param = paramWith(InputParam::kImage, photos);
  const CalibrationRun run = calibrate(param);
  EXPECT_TRUE(run.calibrationLeft);
  EXPECT_EQ(run.errors, std::vector<std::string>{"calibration failed for the pano offset"})
      << run.output;
  EXPECT_TRUE(param.blend.offset.pano.empty());
  EXPECT_EQ(run.output.find("got pano offset"), std::string::npos);
}

}  // namespace
