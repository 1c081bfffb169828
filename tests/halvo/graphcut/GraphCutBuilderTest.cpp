// The calibration's graph-cut step: one archive record per requested panorama
// type, built from the calibration images; failures leave no record.

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "FisheyeRenderer.h"
#include "graphcut_builder.h"
#include "model/SourceFileGroup.h"
#include "model/StitchParam.h"
#include "opticalFlow/optical_flow/Alfamap.h"
#include "stitching.h"
#include "support/TestSupport.h"

namespace {

// The panorama is 360 x 180, one pixel per degree. The sizes are kept small because each build
// works on all six rendered lenses.
constexpr int kFish = 96, kW = 360, kH = 180;

// Built on the first call and shared by reference afterwards. images() renders with this same
// string, so the pictures and the offset always describe one rig.
const std::string& offset() {
  static const std::string text = halvo_test::ringOffset(6, kFish, kFish, 46.0f, 12);
  return text;
}

const std::vector<cv::Mat>& images() {
  // Rendered once for the whole run. Copying this vector copies only cv::Mat headers that share
  // their pixels, so a test must replace an entry and never write into its pixels.
  static const std::vector<cv::Mat> rendered =
      halvo_test::renderFisheyes(halvo_test::makeTestPanorama(cv::Size(kW, kH)), offset());
  return rendered;
}

int32_t typeOf(const GraphCutMap& record) {
  // The archive keeps its type as a 32-bit integer at byte 40. memcpy reads it because a byte
  // buffer promises no alignment for an int32_t.
  int32_t type;
  std::memcpy(&type, record.data + 40, sizeof(type));
  return type;
}

// A record that holds a complete archive which loads for a vertex grid.
void expectUsable(const GraphCutMap* record, int type, const std::string& what) {
  // The ASSERT checks guard the dereferences that follow. A fatal check leaves only this helper,
  // which is why it returns void.
  ASSERT_NE(record, nullptr) << what;
  EXPECT_EQ(record->markers[0], 101);
  EXPECT_EQ(record->markers[1], 51);
  EXPECT_EQ(record->markers[2], 10);
  ASSERT_NE(record->data, nullptr) << what;
  // 64 + 4n + n L; masks are strip-sized (20 columns) at this height.
  EXPECT_EQ(record->length, 64 + 24 + 6 * kH * 20) << what;
  EXPECT_EQ(typeOf(*record), type) << what;
  vlq::Alfamap plane;
  // A vertex grid has one more point than pixels along each side, here 361 x 181. Zero means that
  // the archive loaded.
  EXPECT_EQ(plane.loadAlfaArchive(record->data, kW + 1, kH + 1, true, record->length), 0) << what;
}

// Switches graph cut on with 1; a test that needs another switch value overwrites it afterwards.
StitchParam graphCutParam(int mode, const std::string& pano, const std::string& left,
                          const std::string& right) {
  StitchParam param;
  param.blend.offset.useGraphCut = 1;
  param.blend.offset.pano = pano;
  param.blend.offset.stereoLeft = left;
  param.blend.offset.stereoRight = right;
  param.blend.mode = static_cast<vlq::halvo::StitchingMode>(mode);
  param.output.width = kW;
  param.output.height = kH;
  return param;
}

TEST(GraphCutBuilder, BuildsAnArchiveRecord) {
  testing::internal::CaptureStdout();
  GraphCutMap* record = buildGraphCutMap(0, offset(), images(), kW, kH);
  const std::string output = testing::internal::GetCapturedStdout();
  expectUsable(record, 0, "mono");
  const auto infos = halvo_test::logTexts(output, "INFO");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "generate GraphCut Map,type:0"), infos.end())
      << output;
  // The caller owns both the record and its data array. The array goes first, while the record
  // still holds the pointer to it.
  delete[] record->data;
  delete record;
}

TEST(GraphCutBuilder, ImageSetsThatCannotBeUsedGiveNoRecord) {
  std::vector<cv::Mat> five(images().begin(), images().begin() + 5);
  std::vector<cv::Mat> mixed = images();
  // The new size makes resize allocate a fresh image, so the shared picture that images() holds
  // stays as it was. The change of channel count does the same for cvtColor below.
  cv::resize(mixed[4], mixed[4], cv::Size(kFish - 2, kFish - 2));
  std::vector<cv::Mat> grey = images();
  cv::cvtColor(grey[2], grey[2], cv::COLOR_BGR2GRAY);
  std::vector<cv::Mat> firstEmpty = images();
  firstEmpty[0] = cv::Mat();
  struct Case {
    const char* what;
    std::vector<cv::Mat> set;
    std::string offset;
  };
  // Every set departs from the good input in one way. In the last one the pictures are fine, but
  // the count of 6 is followed by just three values.
  const std::vector<Case> cases = {
      {"five images", five, offset()},
      {"images of different sizes", mixed, offset()},
      {"a single-channel image", grey, offset()},
      {"an empty first image", firstEmpty, offset()},
      {"no images", {}, offset()},
      {"an unusable offset", images(), "6_1_2_3"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    GraphCutMap* record = buildGraphCutMap(0, c.offset, c.set, kW, kH);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(record, nullptr) << c.what;
    // Returning null is not enough: the refusal must also be logged as an ERROR.
    EXPECT_FALSE(halvo_test::logTexts(output, "ERROR").empty()) << c.what << "\n" << output;
  }
}

TEST(GraphCutBuilder, TheModeChoosesTheMaps) {
  struct Case {
    const char* what;
    int mode;
    int useGraphCut;
    std::string pano, left, right;
    bool panoMap, leftMap, rightMap;
  };
  const std::string& ok = offset();
  // Only the switch value 1 builds anything. Mode 0 then uses the panorama offset, modes 1 and 2
  // use the two eyes, and mode 3 builds nothing even with three good offsets. An unusable right
  // eye does not cost the left eye its record.
  const std::vector<Case> cases = {
      {"switch off", 0, 0, ok, ok, ok, false, false, false},
      {"switch 2", 0, 2, ok, ok, ok, false, false, false},
      {"mono", 0, 1, ok, "", "", true, false, false},
      {"stereo top left", 1, 1, "", ok, ok, false, true, true},
      {"stereo top right, right eye unusable", 2, 1, "", ok, "junk", false, true, false},
      {"one eye only", 3, 1, ok, ok, ok, false, false, false},
  };
  for (const Case& c : cases) {
    StitchParam param = graphCutParam(c.mode, c.pano, c.left, c.right);
    param.blend.offset.useGraphCut = c.useGraphCut;
    testing::internal::CaptureStdout();
    buildGraphCutMaps(param, images());
    const std::string output = testing::internal::GetCapturedStdout();
    // A reference into param, so the check after deleteGraphCutMaps sees the cleared pointer and
    // not an old copy.
    const HalvoOffset& maps = param.blend.offset;
    EXPECT_EQ(maps.panoGraphCutMap != nullptr, c.panoMap) << c.what;
    EXPECT_EQ(maps.leftGraphCutMap != nullptr, c.leftMap) << c.what;
    EXPECT_EQ(maps.rightGraphCutMap != nullptr, c.rightMap) << c.what;
    // The type stored in the archive tells the maps apart: 0 for the panorama, 1 for the left eye,
    // 2 for the right.
    if (c.panoMap) expectUsable(maps.panoGraphCutMap, 0, c.what);
    if (c.leftMap) expectUsable(maps.leftGraphCutMap, 1, c.what);
    if (c.rightMap) expectUsable(maps.rightGraphCutMap, 2, c.what);
    const auto infos = halvo_test::logTexts(output, "INFO");
    const bool announced =
        std::find(infos.begin(), infos.end(), "calibration for graph cut") != infos.end();
    // The announcement follows the switch alone, so mode 3 logs it although no record comes out.
    EXPECT_EQ(announced, c.useGraphCut == 1) << c.what;
    deleteGraphCutMaps(param);
    EXPECT_EQ(maps.panoGraphCutMap, nullptr);
  }
}

TEST(GraphCutBuilder, ABuildReplacesTheRecordInItsSlot) {
  StitchParam param = graphCutParam(0, offset(), "", "");
  // A placeholder of 16 bytes occupies the slot. expectUsable asks for the full 21688 bytes, so a
  // build that kept the old record would fail.
  param.blend.offset.panoGraphCutMap = new GraphCutMap();
  param.blend.offset.panoGraphCutMap->data = new uint8_t[16];
  param.blend.offset.panoGraphCutMap->length = 16;
  testing::internal::CaptureStdout();
  buildGraphCutMaps(param, images());
  testing::internal::GetCapturedStdout();
  expectUsable(param.blend.offset.panoGraphCutMap, 0, "rebuilt");
  deleteGraphCutMaps(param);
}

TEST(GraphCutBuilder, TheCalibrationBuildsFromTheFirstGroupsFiles) {
  halvo_test::ScratchDir dir("graphcut-calib");
  auto group = std::make_shared<SourceFileGroup>();
  for (int i = 0; i < 6; ++i) {
    const std::string path = dir.file("lens_" + std::to_string(i) + ".png");
    // PNG is lossless, so the calibration reads back the very pixels that were rendered. The paths
    // are added in lens order, which must match the order of the lenses in the offset.
    ASSERT_TRUE(cv::imwrite(path, images()[i]));
    group->files.push_back(path);
  }
  StitchParam param = graphCutParam(0, offset(), "", "");
  param.blend.calibration = true;
  param.input.groups.push_back(group);
  Stitching job(nullptr);
  testing::internal::CaptureStdout();
  // calibrate leaves the record in param, so the test checks it there and frees it with
  // deleteGraphCutMaps.
  job.calibrate(param);
  testing::internal::GetCapturedStdout();
  expectUsable(param.blend.offset.panoGraphCutMap, 0, "calibration");
  deleteGraphCutMaps(param);
}

}  // namespace
