// The HDR stitcher's own operations, in-process: the per-lens fusion and the
// unfused blend of one group.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "SyntheticScene.h"
#include "stitcher/HDRStitcher.h"
#include "support/PanoramaGeometry.h"
#include "support/TestSupport.h"

namespace {

// Fixture for calling HDRStitcher directly. Each test gets a fresh folder and newly rendered
// photos, kept both in memory as the reference and on disk as the stitcher's input.
class HdrStitcherOps : public testing::Test {
 protected:
  void SetUp() override {
    scratch = std::make_unique<halvo_test::ScratchDir>("hdr-ops");
    scene = halvo_test::makeSyntheticScene(512, 256);
    offset = halvo_test::ringOffset(6, 256, 256, 124.0f, 12);
    fisheyes = halvo_test::renderFisheyes(scene, offset);
    for (size_t i = 0; i < fisheyes.size(); ++i) {
      // PNG is lossless, so whatever the stitcher loads equals `fisheyes` exactly and any
      // difference found later comes from the fusion.
      photos.push_back(scratch->file("lens_" + std::to_string(i) + ".png"));
      ASSERT_TRUE(cv::imwrite(photos.back(), fisheyes[i]));
    }
  }

  // Builds a job whose groups all list the same six photos, that is, identical exposures. Each
  // group is an object of its own, so a test can change one without touching the others.
  StitchParam params(int groups) {
    StitchParam param;
    param.input.type = InputParam::kHdr;
    for (int g = 0; g < groups; ++g) {
      auto group = std::make_shared<SourceFileGroup>();
      group->files = photos;
      // Filled in by hand to match the 256x256 lenses that the offset describes.
      group->width = group->height = 256;
      param.input.groups.push_back(group);
    }
    param.preference.blenderType = StitchingPreference::kCpu;
    param.blend.offset.pano = offset;
    param.blend.samplingLevel = 0;
    param.output.width = 512;
    param.output.height = 256;
    param.output.dst = scratch->file("hdr.jpg");
    return param;
  }

  std::unique_ptr<halvo_test::ScratchDir> scratch;
  cv::Mat scene;
  std::string offset;
  std::vector<cv::Mat> fisheyes;
  std::vector<std::string> photos;
};

TEST_F(HdrStitcherOps, FusingIdenticalBracketsKeepsEachLensPhoto) {
  HDRStitcher stitcher;
  ASSERT_TRUE(stitcher.initWithParam(params(3)));
  auto fused = stitcher.mergeGroup();
  ASSERT_TRUE(fused);
  for (int lens = 0; lens < 6; ++lens) {
    const cv::Mat image = fused->getFrameAt(lens);
    ASSERT_EQ(image.type(), CV_8UC3) << lens;
    // NORM_INF is the largest difference in any channel of any pixel. One level is allowed for
    // rounding, so a photo value of 120 may come back as 119 to 121.
    EXPECT_LE(cv::norm(image, fisheyes[lens], cv::NORM_INF), 1.0) << lens;
  }
}

// A single group goes straight to the blend, without mergeGroup(). Unusable groups must give an
// empty image, and the same stitcher is used for all of them after a good run.
TEST_F(HdrStitcherOps, OneGroupIsBlendedWithoutFusionOrRefused) {
  HDRStitcher stitcher;
  StitchParam param = params(1);
  ASSERT_TRUE(stitcher.initWithParam(param));
  cv::Mat pano = stitcher.stitchFileGroup(param.input.groups[0]);
  ASSERT_EQ(pano.size(), cv::Size(512, 256));
  EXPECT_GE(halvo_test::psnrWithinLatitude(pano, scene), 25.0);

  EXPECT_TRUE(stitcher.stitchFileGroup(nullptr).empty());
  // Copied because the shared pointer leads to the group inside `param`; dropping a file there
  // would alter the good group, which is copied again below.
  auto five = std::make_shared<SourceFileGroup>(*param.input.groups[0]);
  five->files.pop_back();
  EXPECT_TRUE(stitcher.stitchFileGroup(five).empty());
  auto unreadable = std::make_shared<SourceFileGroup>(*param.input.groups[0]);
  // The count stays at six, so this group differs from the good one only in a file that cannot be
  // loaded, and the log has to name that file.
  unreadable->files[4] = scratch->file("absent.png");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(stitcher.stitchFileGroup(unreadable).empty());
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("failed to load image"), std::string::npos) << output;
  EXPECT_NE(output.find("absent.png"), std::string::npos) << output;
}

TEST_F(HdrStitcherOps, LevelledFromTheParameterReadingOrElseTheFirstExposuresLensZero) {
  // Two JPEG copies of lens 0 with the same pixels; one carries a reading 10
  // degrees off level in its user comment.
  const double tilt = 10.0 * halvo_test::kPi / 180.0;
  // std::to_string keeps six decimals, so the reading is 0.173648 and 0.984808. Both the EXIF text
  // and the parameter are made from these strings and carry the same numbers.
  const std::string ay = std::to_string(std::sin(tilt)), az = std::to_string(std::cos(tilt));
  const std::string plain = scratch->file("plain_0.jpg"), tagged = scratch->file("tagged_0.jpg");
  ASSERT_TRUE(cv::imwrite(plain, fisheyes[0]));
  ASSERT_TRUE(cv::imwrite(tagged, fisheyes[0]));
  // The comment holds six values, the gyroscope's three and then the accelerometer's: 0 0 0 0
  // 0.173648 0.984808.
  ASSERT_TRUE(halvo_test::runTool(
      "exiv2", {"-M", "set Exif.Photo.UserComment charset=Ascii 0 0 0 0 " + ay + " " + az, tagged}));

  // Runs one whole job with `lens0` as lens 0 of both exposures and reads the panorama back. A
  // null `reading` leaves the photo's user comment as the only source.
  auto stitched = [&](const std::string& name, const std::string& lens0, bool gyro,
                      std::shared_ptr<vlq::halvo::GyroData> reading) {
    StitchParam param = params(2);
    for (auto& group : param.input.groups) {
      group = std::make_shared<SourceFileGroup>(*group);
      group->files[0] = lens0;
    }
    param.gyro.enable = gyro;
    param.gyro.gyroData = reading;
    param.output.dst = scratch->file(name + ".jpg");
    HDRStitcher stitcher;
    EXPECT_TRUE(stitcher.initWithParam(param));
    EXPECT_EQ(stitcher.stitch(), 0) << name;
    return cv::imread(param.output.dst);
  };
  auto reading = std::make_shared<vlq::halvo::GyroData>();
  reading->ay = std::stod(ay);
  reading->az = std::stod(az);
  const cv::Mat fromExif = stitched("exif", tagged, true, nullptr);
  const cv::Mat fromParameter = stitched("parameter", plain, true, reading);
  // Uses the tagged photo with levelling off, to show that the reading in the file is then
  // ignored.
  const cv::Mat unlevelled = stitched("off", tagged, false, nullptr);
  ASSERT_EQ(fromExif.size(), cv::Size(512, 256));
  ASSERT_EQ(fromParameter.size(), fromExif.size());
  ASSERT_EQ(unlevelled.size(), fromExif.size());
  EXPECT_GE(cv::PSNR(fromExif, fromParameter), 40.0);
  // Without this check the test would pass even if both readings were ignored, since the first two
  // panoramas would still agree. Below 30 dB means a mean squared error above 65, far beyond the
  // 6.5 that 40 dB allows.
  EXPECT_LT(cv::PSNR(fromExif, unlevelled), 30.0);
  EXPECT_GE(halvo_test::psnrWithinLatitude(unlevelled, scene), 25.0);
}

}  // namespace
