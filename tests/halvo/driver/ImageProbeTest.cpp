// The image probe: the first file of the first group gives the pixel size.

#include <gtest/gtest.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../support/TestSupport.h"
#include "BayerFixture.h"
#include "DngFile.h"
#include "model/StitchParam.h"

namespace {

// Fills in the paths alone, so width and height stay as SourceFileGroup sets them; the tests below
// count on that being 0 for a group the probe did not measure.
std::shared_ptr<SourceFileGroup> groupOf(std::vector<std::string> files) {
  auto group = std::make_shared<SourceFileGroup>();
  group->files = std::move(files);
  return group;
}

// A width and height of -1 mean the job had no group to read, while 0 means the group is there but
// got no size.
struct ProbeOutcome {
  int width;
  int height;
  std::vector<std::string> errors;
};

// Takes the caller's param by reference, so a test can look at its other groups after the probe.
// The log goes to stdout, which is why the ERROR texts are picked out of the captured output.
ProbeOutcome probe(StitchParam& param) {
  testing::internal::CaptureStdout();
  param.detectImageInfo();
  ProbeOutcome outcome;
  outcome.errors = halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR");
  // With no groups, groups[0] would be out of range, so -1 stands in for the size.
  outcome.width = param.input.groups.empty() ? -1 : param.input.groups[0]->width;
  outcome.height = param.input.groups.empty() ? -1 : param.input.groups[0]->height;
  return outcome;
}

}  // namespace

TEST(ImageProbe, SizesFromTheFirstFileAndRefusals) {
  halvo_test::ScratchDir dir("image-probe");
  const std::string jpg = dir.file("lens0.JPG");
  const std::string png = dir.file("lens1.png");
  // cv::Mat takes rows before columns: Mat(48, 64) is a photo 64 wide and 48 high. The sides
  // differ, so a probe that mixed them up would fail.
  ASSERT_TRUE(cv::imwrite(jpg, cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30))));
  ASSERT_TRUE(cv::imwrite(png, cv::Mat(30, 40, CV_8UC1, cv::Scalar(5))));
  // This file exists but does not decode, while none.jpg below does not exist; both rows expect
  // the same load error, each with its own path.
  const std::string broken = dir.file("broken.jpg");
  halvo_test::writeFile(broken, "not a jpeg at all");
  // No clip is written under this name. The row that uses it expects "file is not image" and a
  // size of 0, although the first file of that group is a good photo.
  const std::string clip = dir.file("clip.mp4");

  struct Case {
    const char* name;
    // The outer list holds the groups, the inner one the files of a group.
    std::vector<std::vector<std::string>> groups;
    int width;
    int height;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"jpeg first", {{jpg, png}, {png, png}}, 64, 48, {}},
      {"grey png first", {{png, jpg}}, 40, 30, {}},
      {"second file not an image", {{jpg, clip}}, 0, 0, {"file is not image,file:" + clip}},
      {"undecodable first file",
       {{broken, jpg}},
       0,
       0,
       {"failed to init stitcher: load image error,file:" + broken}},
      {"missing first file",
       {{dir.file("none.jpg"), jpg}},
       0,
       0,
       {"failed to init stitcher: load image error,file:" + dir.file("none.jpg")}},
      {"empty first group", {{}, {jpg}}, 0, 0, {"first file group has no files"}},
      {"no groups", {}, -1, -1, {"no file groups"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    StitchParam param;
    for (const auto& files : row.groups) param.input.groups.push_back(groupOf(files));
    const ProbeOutcome outcome = probe(param);
    EXPECT_EQ(outcome.width, row.width);
    EXPECT_EQ(outcome.height, row.height);
    EXPECT_EQ(outcome.errors, row.errors);
    // Only the first group is measured: in the first row group 0 becomes 64x48, while group 1
    // keeps 0 though its files are readable.
    if (param.input.groups.size() > 1) EXPECT_EQ(param.input.groups[1]->width, 0);
  }
}

// The size is the photo's as decoded: a quarter-turn Exif orientation swaps
// the header's sides, as every stitcher sees the photo.
TEST(ImageProbe, ExifOrientationGivesTheSizeAsShown) {
  halvo_test::ScratchDir dir("image-probe-orientation");
  struct Case {
    int orientation;
    int width;
    int height;
  };
  // Orientations 1 and 3 keep the sides and 6 and 8 swap them, so the same 64x48 pixels are
  // expected as 48x64 for the last two.
  for (const Case& c : {Case{1, 64, 48}, Case{3, 64, 48}, Case{6, 48, 64}, Case{8, 48, 64}}) {
    SCOPED_TRACE(c.orientation);
    const std::string jpg = dir.file("o" + std::to_string(c.orientation) + ".jpg");
    ASSERT_TRUE(cv::imwrite(jpg, cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30))));
    // Only the tag is edited after the photo is written; the stored pixels stay 64x48, so a
    // swapped size can come from the tag alone.
    ASSERT_TRUE(halvo_test::runTool(
        "exiv2", {"-M", "set Exif.Image.Orientation " + std::to_string(c.orientation), jpg}));
    StitchParam param;
    param.input.groups.push_back(groupOf({jpg}));
    const ProbeOutcome outcome = probe(param);
    EXPECT_EQ(outcome.width, c.width);
    EXPECT_EQ(outcome.height, c.height);
    EXPECT_TRUE(outcome.errors.empty());
  }
}

// Raw jobs measure the raw image from the DNG's tags: no image library
// decodes a CFA mosaic.
TEST(ImageProbe, RawJobsMeasureTheRawImageOfTheFirstDng) {
  halvo_test::ScratchDir dir("raw-probe");
  // 40 rows of 66 columns, so the expected size is 66x40.
  const cv::Mat mosaic(40, 66, CV_16UC1, cv::Scalar(1000));
  const std::string plain = dir.file("lens0.dng");
  const std::string sub = dir.file("lens0_sub.DNG");
  std::string error;
  ASSERT_TRUE(vlq::dng::writeDng(plain, halvo_test::fixtureNegative(mosaic, "p"), error)) << error;
  // colRange(0, 50) is a view of the first 50 columns over the same 40 rows. The other width tells
  // this file apart from the plain one.
  ASSERT_TRUE(vlq::dng::writeDng(sub, halvo_test::fixtureNegative(mosaic.colRange(0, 50), "s"), error,
                                 vlq::dng::RawLayout::kSubIfd))
      << error;
  const std::string jpeg = dir.file("jpeg.dng");
  // imwrite picks the encoder by the file's extension, so the JPEG is written as .jpg first and
  // then renamed to .dng.
  ASSERT_TRUE(cv::imwrite(dir.file("jpeg.jpg"), cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3))));
  std::rename(dir.file("jpeg.jpg").c_str(), jpeg.c_str());

  struct Case {
    const char* name;
    std::string first;
    int width;
    int height;
    std::string error;  // start of the one ERROR, empty: none
  };
  const Case cases[] = {
      {"raw in IFD 0", plain, 66, 40, ""},
      {"raw in a SubIFD", sub, 50, 40, ""},
      {"JPEG under a DNG's name", jpeg, 0, 0, "failed to init stitcher: load image error,file:" + jpeg + ": not a TIFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StitchParam param;
    param.input.type = InputParam::kRaw;
    // The plain DNG stands second in each group. A width of 50 for the SubIFD row, and 0 for the
    // JPEG row, show that the probe does not take the size from the second file.
    param.input.groups.push_back(groupOf({c.first, plain}));
    const ProbeOutcome outcome = probe(param);
    EXPECT_EQ(outcome.width, c.width);
    EXPECT_EQ(outcome.height, c.height);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.errors.empty());
    } else {
      ASSERT_EQ(outcome.errors.size(), 1u);
      // rfind with position 0 can match only at the start, so this is a prefix test; whatever
      // follows "not a TIFF" is left open.
      EXPECT_EQ(outcome.errors[0].rfind(c.error, 0), 0u) << outcome.errors[0];
    }
  }
}
