// The CPU back-end on raw input: Bayer mosaics in, a mosaic panorama out, and
// the sizes and image sets it refuses.

#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core.hpp>

#include "FisheyeRenderer.h"
#include "SyntheticScene.h"
#include "stitcher/BlenderFactory.h"
#include "stitcher/CpuSeamlessBlender.h"

namespace {

constexpr int kFisheye = 128;

// 12-bit RGGB mosaics of the rig's renders.
struct RawRig {
  std::string offset = halvo_test::ringOffset(6, kFisheye, kFisheye, kFisheye * 31 / 64.0f, 12);
  std::vector<cv::Mat> mosaics;
  // `offset` already has its value here: member initialisers run before the constructor's body.
  RawRig() {
    for (const cv::Mat& bgr :
         halvo_test::renderFisheyes(halvo_test::makeSyntheticScene(512, 256), offset)) {
      cv::Mat m(bgr.rows, bgr.cols, CV_16UC1);
      for (int r = 0; r < bgr.rows; ++r)
        for (int c = 0; c < bgr.cols; ++c) {
          // Picks the BGR channel of an RGGB cell: (0,0) has equal parities in an even row, giving
          // 2, red; (0,1) and (1,0) differ, giving 1, green; (1,1) gives 0, blue.
          const int ch = (r & 1) == (c & 1) ? ((r & 1) ? 0 : 2) : 1;
          // Scales 8 bits to 12: 255 * 16 = 4080, within the 12-bit maximum of 4095.
          m.at<unsigned short>(r, c) = bgr.at<cv::Vec3b>(r, c)[ch] * 16;
        }
      mosaics.push_back(m);
    }
  }
};

const RawRig& rig() {
  static const RawRig shared;
  return shared;
}

// `height` is that of the whole output, so in the stereo modes it covers both eyes.
StitchParam rawParam(int width, int height, vlq::halvo::StitchingMode mode) {
  StitchParam param;
  auto group = std::make_shared<SourceFileGroup>();
  group->width = kFisheye;
  group->height = kFisheye;
  // No files of these names are created here; the tests hand the mosaics over through setOrigin.
  for (int i = 0; i < 6; ++i) group->files.push_back("lens" + std::to_string(i) + ".dng");
  param.input.groups.push_back(group);
  param.input.type = InputParam::kRaw;
  param.input.lensCount = 6;
  param.blend.offset.pano = rig().offset;
  param.blend.samplingLevel = 0;
  param.blend.mode = mode;
  param.output.width = width;
  param.output.height = height;
  return param;
}

// The slot count follows the list, so five images make a set of five and not a set of six with a
// hole.
std::shared_ptr<FisheyeOrigin<cv::Mat>> setOf(const std::vector<cv::Mat>& images) {
  auto set = std::make_shared<FisheyeOrigin<cv::Mat>>(static_cast<int>(images.size()));
  for (size_t i = 0; i < images.size(); ++i) set->addFrameAt(static_cast<int>(i), images[i]);
  return set;
}

// A mosaic consists of 2x2 cells, so each picture needs even sides. Stereo stacks two eyes: 256
// rows give 128 each and pass, while 254 is even but gives 127 each and is refused.
TEST(CpuSeamlessBlenderRaw, InitRefusesOddWidthsAndEyeHeights) {
  struct Case {
    int width, height;
    vlq::halvo::StitchingMode mode;
    bool ok;
  };
  const Case cases[] = {
      {256, 128, vlq::halvo::kPano, true},
      {255, 128, vlq::halvo::kPano, false},
      {256, 127, vlq::halvo::kPano, false},
      {256, 256, vlq::halvo::kStereoTopLeft, true},
      {256, 254, vlq::halvo::kStereoTopRight, false},  // eyes of 127 rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    StitchParam param = rawParam(c.width, c.height, c.mode);
    CpuSeamlessBlender blender(param, false);
    EXPECT_EQ(blender.init(), c.ok);
  }
}

TEST(CpuSeamlessBlenderRaw, BlendsMosaicsIntoAMosaicPanorama) {
  for (const auto mode : {vlq::halvo::kPano, vlq::halvo::kStereoTopLeft}) {
    SCOPED_TRACE(mode);
    const int height = mode == vlq::halvo::kPano ? 128 : 256;
    StitchParam param = rawParam(256, height, mode);
    CpuSeamlessBlender blender(param, false);
    ASSERT_TRUE(blender.init());
    blender.setOrigin(setOf(rig().mosaics));
    cv::Mat pano;
    // Holds back what the blend prints; the captured text is dropped. Each capture must be ended
    // before the next one starts.
    testing::internal::CaptureStdout();
    blender.blend(pano);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(pano.type(), CV_16UC1);
    EXPECT_EQ(pano.size(), cv::Size(256, height));
    // For 256x128 the product is 31129.6, cut to 31129, so at least 31130 of the 32768 samples
    // must be non-zero.
    EXPECT_GT(cv::countNonZero(pano), static_cast<int>(pano.total() * 0.95));
  }
}

// The parameters still promise six lenses, so init succeeds and the mismatch can only be noticed
// once the set is there. It is tried with both values of the constructor's second argument.
TEST(CpuSeamlessBlenderRaw, WrongImageCountGivesNoPanorama) {
  const std::vector<cv::Mat> five(rig().mosaics.begin(), rig().mosaics.begin() + 5);
  for (const auto mode : {vlq::halvo::kPano, vlq::halvo::kStereoTopLeft}) {
    SCOPED_TRACE(mode);
    StitchParam param = rawParam(256, mode == vlq::halvo::kPano ? 128 : 256, mode);
    for (const bool frames : {false, true}) {
      CpuSeamlessBlender blender(param, frames);
      ASSERT_TRUE(blender.init());
      blender.setOrigin(setOf(five));
      cv::Mat pano;
      blender.blend(pano);  // must not throw
      EXPECT_TRUE(pano.empty());
    }
  }
}

TEST(CpuSeamlessBlenderRaw, FactoryAlwaysChoosesTheCpuBlender) {
  for (const bool flow : {true, false}) {
    for (const auto preference : {StitchingPreference::kAuto, StitchingPreference::kOpencl}) {
      StitchParam param = rawParam(256, 128, vlq::halvo::kPano);
      param.blend.useOpticalFlow = flow;
      param.preference.blenderType = preference;
      testing::internal::CaptureStdout();
      std::unique_ptr<MultifisheyeBlender> blender(BlenderFactory::create(param, false));
      testing::internal::GetCapturedStdout();
      // dynamic_cast gives null for another blender type and for a null pointer alike, so both
      // would fail here.
      EXPECT_NE(dynamic_cast<CpuSeamlessBlender*>(blender.get()), nullptr)
          << "flow " << flow << ", preference " << preference;
    }
  }
}

}  // namespace
