// The test-support renderer against the lens maps: rendering a panorama into
// fisheye images and mapping them back must give the panorama again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Dewarp.h"
#include "FisheyeRenderer.h"
#include "TestProcess.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPanoW = 360;
constexpr int kPanoH = 180;
constexpr int kFisheye = 400;

// Panorama pixels of lens `lens`'s sector (60 degrees of longitude around
// 180 - 60 lens, polar angle 30..150), which that lens alone must reproduce.
cv::Mat sectorMask(int lens) {
  cv::Mat mask(kPanoH, kPanoW, CV_8U, cv::Scalar(0));
  const double centre = 180.0 - 60.0 * lens;
  for (int col = 0; col < kPanoW; ++col) {
    const double longitude = 360.0 - 360.0 * col / kPanoW;
    double d = std::fmod(std::abs(longitude - centre), 360.0);
    if (d > 180) d = 360 - d;
    if (d <= 30) mask(cv::Rect(col, kPanoH / 6, 1, kPanoH * 2 / 3)).setTo(255);
  }
  return mask;
}

TEST(FisheyeRendererTest, RenderedLensesMapBackToThePanorama) {
  // Smoothed so that the comparison sees geometry, not the double blur of
  // one-pixel grid lines: a half-pixel shift already costs more than the bound.
  cv::Mat pano;
  cv::GaussianBlur(halvo_test::makeTestPanorama(cv::Size(kPanoW, kPanoH)), pano, cv::Size(0, 0),
                   2.0);
  const std::string offset = halvo_test::ringOffset(6, kFisheye, kFisheye, 190.0f, 12);
  const std::vector<cv::Mat> fisheyes = halvo_test::renderFisheyes(pano, offset);
  ASSERT_EQ(fisheyes.size(), 6u);

  vlq::Dewarp dewarp;
  dewarp.setOffset(offset);
  dewarp.init(std::vector<int>(6, kFisheye), std::vector<int>(6, kFisheye), kPanoW, kPanoH, 0);
  for (int lens = 0; lens < 6; ++lens) {
    SCOPED_TRACE(lens);
    ASSERT_EQ(fisheyes[lens].size(), cv::Size(kFisheye, kFisheye));
    ASSERT_EQ(fisheyes[lens].type(), CV_8UC3);
    const cv::Mat map(kPanoH, kPanoW, CV_32FC2, dewarp.getMap(lens, vlq::MAPTYPE_PIXEL, 0, 0.0f));
    cv::Mat back;
    cv::remap(fisheyes[lens], back, map, cv::noArray(), cv::INTER_LINEAR);
    cv::Mat diff;
    cv::absdiff(back, pano, diff);
    const cv::Mat mask = sectorMask(lens);
    const cv::Scalar meanError = cv::mean(diff, mask);
    for (int c = 0; c < 3; ++c) EXPECT_LT(meanError[c], 0.3) << "channel " << c;
  }
}

// Lens i of a six-lens ring looks at longitude 180 - 60 i: a marker painted
// there in the panorama is what the centre of fisheye i shows.
TEST(FisheyeRendererTest, LensILooksAtLongitude180Minus60I) {
  cv::Mat pano(kPanoH, kPanoW, CV_8UC3, cv::Scalar(0, 0, 0));
  const std::vector<cv::Scalar> colours = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                           {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
  for (int lens = 0; lens < 6; ++lens) {
    const double longitude = 180.0 - 60.0 * lens;
    const int col = static_cast<int>(std::lround((360.0 - longitude) * kPanoW / 360.0)) % kPanoW;
    cv::circle(pano, cv::Point(col, kPanoH / 2), 6, colours[lens], cv::FILLED);
  }
  const std::string offset = halvo_test::ringOffset(6, kFisheye, kFisheye, 190.0f, 10);
  for (int lens = 0; lens < 6; ++lens) {
    const cv::Mat fisheye = halvo_test::renderFisheye(pano, offset, lens);
    const cv::Vec3b centre = fisheye.at<cv::Vec3b>(kFisheye / 2, kFisheye / 2);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(centre[c], colours[lens][c]) << lens;
    // Outside the image circle stays black.
    EXPECT_EQ(fisheye.at<cv::Vec3b>(2, 2), cv::Vec3b(0, 0, 0));
  }
  EXPECT_TRUE(halvo_test::renderFisheye(pano, offset, 6).empty());
  EXPECT_TRUE(halvo_test::renderFisheye(pano, "6_1_2", 0).empty());
}

// Runs a program with its output thrown away; returns its exit status.
int run(const std::vector<std::string>& args) {
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  return halvo_test::spawnAndWait(args[0], rest, halvo_test::Redirect{"/dev/null", ""});
}

class RenderFisheyeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("render_fisheye_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    pano = (dir / "pano.png").string();
    cv::imwrite(pano, halvo_test::makeTestPanorama(cv::Size(kPanoW, kPanoH)));
  }
  void TearDown() override { fs::remove_all(dir); }

  const std::string tool = std::string(HALVO_BIN_DIR) + "/render_fisheye";
  fs::path dir;
  std::string pano;
};

TEST_F(RenderFisheyeToolTest, WritesOneImagePerLens) {
  const std::string offset = halvo_test::ringOffset(6, 320, 240, 150.0f, 12);
  ASSERT_EQ(run({tool, pano, offset, (dir / "lens_%d.jpg").string()}), 0);
  for (int i = 0; i < 6; ++i) {
    const cv::Mat image = cv::imread((dir / ("lens_" + std::to_string(i) + ".jpg")).string());
    ASSERT_FALSE(image.empty()) << i;
    EXPECT_EQ(image.size(), cv::Size(320, 240));
  }
  // A folder receives lens_<i>.png; the optional size overrides the offset's.
  ASSERT_EQ(run({tool, pano, offset, (dir / "out").string(), "160x120"}), 0);
  const cv::Mat small = cv::imread((dir / "out" / "lens_5.png").string());
  EXPECT_EQ(small.size(), cv::Size(160, 120));
}

TEST_F(RenderFisheyeToolTest, BadInputFailsWithoutOutput) {
  const std::string offset = halvo_test::ringOffset(6, 320, 240, 150.0f, 12);
  const std::string pattern = (dir / "bad_%d.png").string();
  struct Case {
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{tool, (dir / "missing.png").string(), offset, pattern}},
      {{tool, pano, "6_1_2_3", pattern}},
      {{tool, pano, offset, pattern, "0x10"}},
      {{tool, pano, offset, (dir / "bad_%s_%d.png").string()}},
      {{tool, pano, offset}},
      {{tool, pano, offset, (dir / "no_such_dir" / "x_%d.png").string()}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args), 1) << c.args.back();
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), "pano.png");
  }
}

}  // namespace
