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

// With default offsets requested, the string is built from the lens circles and the frames'
// contents play no part: the near-black frames have nothing to match, yet both calls return 0.
// Mono and right eye must give the same string.
TEST(CalibrationWrapper, DefaultOffsetIsTheStartRingWithTheCircles) {
  AutoStitcherWrapper wrapper(kVersion7, 6);
  std::string first, second;
  const std::string log = captured([&] {
    wrapper.addOrigin(setOf(std::vector<cv::Mat>(6, cv::Mat(480, 640, CV_8UC3, cv::Scalar(1)))));
    // Has to run before getOffset, because the circle it sets, centre (320, 240) and radius 0.48 *
    // 640 = 307.2, is written into the expected ring.
    wrapper.findDefaultCircle();
    EXPECT_EQ(wrapper.getOffset(first, vlq::PANO_MONO, true), 0);
    EXPECT_EQ(wrapper.getOffset(second, vlq::PANO_RIGHT_EYE, true), 0);
  });
  EXPECT_EQ(first, halvo_test::nominalRing(7, 12, cv::Size(640, 480), 320, 240, 307.2f));
  EXPECT_EQ(second, first);
  const auto info = logTexts(log, "INFO");
  // std::count compares whole log texts, so the "directly use default offset:" lines that
  // findDefaultCircle logs are not counted. That leaves one line for each getOffset call.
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
  // A finished calibration clears its request in the param; a failed one leaves it set, as
  // FeaturelessPhotosFailThePanoOffset checks.
  EXPECT_FALSE(run.calibrationLeft);
  EXPECT_TRUE(run.errors.empty()) << run.output;
  // The same ring at a tenth of the scale: centre (32, 24), radius 0.48 * 64 = 30.72.
  const std::string ring = halvo_test::nominalRing(7, 12, cv::Size(64, 48), 32, 24, 30.72f);
  EXPECT_EQ(param.blend.offset.pano, ring);
  EXPECT_EQ(param.blend.offset.stereoLeft, ring);
  EXPECT_EQ(param.blend.offset.stereoRight, ring);
  const std::string printed = "got pano offset" + ring;
  const size_t pano = run.output.find(printed);
  const size_t left = run.output.find("got stereo left offset" + ring);
  const size_t right = run.output.find("got stereo right offset" + ring);
  ASSERT_NE(pano, std::string::npos) << run.output;
  // npos is the largest size_t, so a missing left string passes this check but fails the next,
  // since nothing is greater than npos. A missing right string would pass both, hence the separate
  // check on it.
  EXPECT_LT(pano, left);
  EXPECT_LT(left, right);
  EXPECT_NE(right, std::string::npos);
}

// Only stereo without optical flow aligns the eyes, after they are printed;
// featureless photos give no pairs, so the eyes keep the ring's rotations.
TEST(CalibrationStep, StereoWithoutFlowAlignsTheEyesAfterPrintingThem) {
  ScratchDir dir("calib-align");
  const std::vector<std::string> photos = flatPhotos(dir, cv::Size(64, 48));
  const std::string ring = halvo_test::nominalRing(7, 12, cv::Size(64, 48), 32, 24, 30.72f);
  // Both conditions are varied: the two stereo modes align without flow, while turning flow on, or
  // choosing pano, leaves the alignment out.
  struct Row {
    vlq::halvo::StitchingMode mode;
    bool opticalFlow;
    bool aligned;
  } rows[] = {
      {vlq::halvo::kStereoTopLeft, false, true},
      {vlq::halvo::kStereoTopRight, false, true},
      {vlq::halvo::kStereoTopLeft, true, false},
      {vlq::halvo::kPano, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode) + (row.opticalFlow ? " flow" : " no flow"));
    // Built anew for each row, because calibrate writes the offsets and the cleared request back
    // into it.
    StitchParam param = paramWith(InputParam::kImage, photos);
    param.blend.useDefaultOffset = true;
    param.blend.mode = row.mode;
    param.blend.useOpticalFlow = row.opticalFlow;
    const CalibrationRun run = calibrate(param);
    EXPECT_FALSE(run.calibrationLeft);
    EXPECT_TRUE(run.errors.empty()) << run.output;
    EXPECT_EQ(param.blend.offset.pano, ring);
    // The first log line runs on after the unterminated eye string.
    const size_t align = run.output.find("]align offset\n");
    // The line end in both search strings matters: without it "]align offset" would also match the
    // "complete" line.
    const size_t complete = run.output.find("]align offset complete\n");
    EXPECT_EQ(align != std::string::npos, row.aligned) << run.output;
    EXPECT_EQ(complete != std::string::npos, row.aligned) << run.output;
    if (!row.aligned) continue;
    // The bracket after the ring opens the next log line, so this finds the eye string exactly
    // where the log runs on from it.
    const size_t printed = run.output.find("got stereo right offset" + ring + "[");
    EXPECT_LT(printed, align);
    EXPECT_LT(align, complete);
    for (const std::string* eye : {&param.blend.offset.stereoLeft, &param.blend.offset.stereoRight}) {
      // Alignment may rewrite the eye strings, so they are compared by rotation, within 0.01
      // degrees, and not as text.
      for (const auto& difference : halvo_test::compareOffsets(*eye, ring)) {
        EXPECT_LT(difference.degrees(), 0.01) << *eye;
      }
    }
  }
}

TEST(CalibrationStep, FeaturelessPhotosFailThePanoOffset) {
  ScratchDir dir("calib-featureless");
  const std::vector<std::string> photos = flatPhotos(dir, cv::Size(64, 48));
  StitchParam param = paramWith(InputParam::kImage, photos);
  // Default offsets are not requested here, so the photos themselves must supply the features.
  const CalibrationRun run = calibrate(param);
  EXPECT_TRUE(run.calibrationLeft);
  ASSERT_EQ(run.errors.size(), 1u) << run.output;
  const std::string& error = run.errors[0];
  // The feature count stands between this prefix and the text searched for next. Checking the two
  // sides separately keeps the test independent of the number found.
  EXPECT_EQ(error.rfind("calibration failed for the pano offset: lens 0: ", 0), 0u) << error;
  EXPECT_NE(error.find(" features in its photo, at least 50 needed (blank or featureless "
                       "photo?); lens 0 is " + photos[0]),
            std::string::npos)
      << error;
  EXPECT_TRUE(param.blend.offset.pano.empty());
  EXPECT_EQ(run.output.find("got pano offset"), std::string::npos);
}

}  // namespace
