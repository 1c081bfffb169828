// The raw seamless blender's contract: what it refuses and how, the panorama it
// makes, the frame sequence, and the arithmetic of its 2 x 2 cells.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "RawBlenderRig.h"
#include "SeamlessBlender/RawBlender/RawBlendCells.h"
#include "SeamlessBlender/SeamlessBlender.h"

namespace vlq::test {
namespace {

constexpr int kFish = 256;
constexpr int kOutW = 512, kOutH = 256;

const RawRig& rig() {
  static const RawRig shared(kFish, 1024);
  return shared;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A blend whose timing lines are not looked at.
template <typename Blender>
bool quietBlend(Blender& blender, const std::vector<cv::Mat>& images, cv::Mat& pano) {
  testing::internal::CaptureStdout();
  const bool ok = blender.blendImage(images, pano);
  testing::internal::GetCapturedStdout();
  return ok;
}

// ---- cell arithmetic ----

TEST(RawBlendCells, BandsAreEvenAndCoverTheRowsOnce) {
  struct Case {
    int rows, height;
    std::vector<std::pair<int, int>> bands;  // begin, end of bands 0-7
  };
  const Case cases[] = {
      {960, 120, {{0, 120}, {120, 240}, {240, 360}, {360, 480}, {480, 600}, {600, 720},
                  {720, 840}, {840, 960}}},
      {1000, 126, {{0, 126}, {126, 252}, {252, 378}, {378, 504}, {504, 630}, {630, 756},
                   {756, 882}, {882, 1000}}},
      {10, 2, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}, {10, 10}, {10, 10}, {10, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(raw::cells::bandHeight(c.rows), c.height);
    for (int k = 0; k < raw::cells::kBands; ++k) {
      int begin = -1, end = -1;
      raw::cells::bandRows(k, c.rows, begin, end);
      EXPECT_EQ(begin, c.bands[k].first) << "band " << k;
      EXPECT_EQ(end, c.bands[k].second) << "band " << k;
    }
  }
}

TEST(RawBlendCells, SitesOfACellSampleTheirOwnMapPoints) {
  // 1920 x 960 into the default 1024 x 512 maps; the cell whose red site is
  // row 10, column 20.
  const float sx = 1024.0f / 1920.0f, sy = 512.0f / 960.0f;
  EXPECT_FLOAT_EQ(sx, 0.53333336f);
  EXPECT_FLOAT_EQ(raw::cells::siteCoordinate(20, sx), 10.666667f);  // red, upper green
  EXPECT_FLOAT_EQ(raw::cells::siteCoordinate(21, sx), 11.2f);       // other green, blue
  EXPECT_FLOAT_EQ(raw::cells::siteCoordinate(10, sy), 5.3333335f);
  EXPECT_FLOAT_EQ(raw::cells::siteCoordinate(11, sy), 5.8666668f);
  // The second site is the first plus the scale, not (index + 1) * scale.
  EXPECT_EQ(raw::cells::siteCoordinate(21, sx), sx + 20 * sx);
}

TEST(RawBlendCells, SiteSampleRoundsHalvesUpAndHoldsTheRange) {
  struct Case {
    float sum, weight;
    int sample;
  };
  const Case cases[] = {
      {401.0f, 2.0f, 201},        // 200.5
      {200.49f, 1.0f, 200},       //
      {1000.0f, 0.0f, 0},         // no weight
      {1000.0f, -1.0f, 0},        //
      {-3.0f, 1.0f, 0},           // an extrapolated negative would wrap to 65533
      {70000.0f, 1.0f, 65535},    //
      {4095.0f * 0.3f, 0.3f, 4095},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raw::cells::sample(c.sum, c.weight), c.sample) << c.sum << " / " << c.weight;
  }
}

// ---- blender contract ----

class RawBlender : public ::testing::Test {
 protected:
  void SetUp() override {
    blender.setSpeed(SPEED_FAST);
    ASSERT_TRUE(blender.init(rig().offset, rig().sizes(), rig().sizes(), kOutW, kOutH));
  }
  RawProbe blender;
};

TEST_F(RawBlender, WrongImageCountThrowsBeforeTouchingAnything) {
  cv::Mat first;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(blender.blendFrame(rig().mosaics, first));  // firstFrame now cleared
  testing::internal::GetCapturedStdout();
  RawProbe fresh;                                        // firstFrame still set
  fresh.setSpeed(SPEED_FAST);
  ASSERT_TRUE(fresh.init(rig().offset, rig().sizes(), rig().sizes(), kOutW, kOutH));

  for (const int count : {5, 7, 0}) {
    std::vector<cv::Mat> images(rig().mosaics.begin(), rig().mosaics.begin() + std::min(count, 6));
    while (static_cast<int>(images.size()) < count) images.push_back(rig().mosaics[0]);
    for (RawProbe* b : {&blender, &fresh}) {
      for (const bool frame : {false, true}) {
        SCOPED_TRACE(std::to_string(count) + (frame ? " blendFrame" : " blendImage"));
        const bool firstBefore = b->first();
        cv::Mat pano(kOutH, kOutW, CV_16UC1, cv::Scalar(7));
        testing::internal::CaptureStdout();
        try {
          frame ? b->blendFrame(images, pano) : b->blendImage(images, pano);
          ADD_FAILURE() << "no exception";
        } catch (const cv::Exception& e) {
          EXPECT_EQ(e.code, -28);
          EXPECT_EQ(e.err, "image vector length is not equal to camera number!");
          // A blendFrame after the first frame names itself; the first one
          // runs blendImage.
          EXPECT_EQ(e.func, frame && !firstBefore ? "blendFrame" : "blendImage");
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("optflow: "), std::string::npos);
        EXPECT_EQ(cv::countNonZero(pano != 7), 0);
        EXPECT_EQ(b->first(), firstBefore);
      }
    }
  }
}

TEST_F(RawBlender, RefusesLensImagesOfAnotherSizeOrKind) {
  struct Case {
    const char* what;
    int lens;
    cv::Mat image;
  };
  const Case cases[] = {
      {"one column short", 3, cv::Mat(kFish, kFish - 1, CV_16UC1, cv::Scalar(100))},
      {"one row long", 5, cv::Mat(kFish + 1, kFish, CV_16UC1, cv::Scalar(100))},
      {"colour", 0, cv::Mat(kFish, kFish, CV_8UC3, cv::Scalar::all(100))},
      {"two-channel", 2, cv::Mat(kFish, kFish / 2, CV_16UC2, cv::Scalar::all(100))},
      {"empty", 1, cv::Mat()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<cv::Mat> images = rig().mosaics;
    images[c.lens] = c.image;
    cv::Mat pano(kOutH, kOutW, CV_16UC1, cv::Scalar(7));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(blender.blendImage(images, pano));
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("optflow: "), std::string::npos);
    EXPECT_EQ(cv::countNonZero(pano != 7), 0);
  }
}

TEST(RawBlenderInit, RefusesOddPanoramaSizes) {
  for (const cv::Size size : {cv::Size(kOutW - 1, kOutH), cv::Size(kOutW, kOutH + 1)}) {
    SCOPED_TRACE(size);
    RawProbe blender;
    // A good init first: an odd one must not leave its maps usable.
    blender.setSpeed(SPEED_FAST);
    ASSERT_TRUE(blender.init(rig().offset, rig().sizes(), rig().sizes(), kOutW, kOutH));
    EXPECT_FALSE(
        blender.init(rig().offset, rig().sizes(), rig().sizes(), size.width, size.height));
    cv::Mat pano;
    EXPECT_FALSE(blender.blendImage(rig().mosaics, pano));
    EXPECT_TRUE(pano.empty());
  }
}

TEST_F(RawBlender, MakesTheWholeMosaicPanoramaAndTimesBothStages) {
  cv::Mat pano;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(blender.blendImage(rig().mosaics, pano));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pano.type(), CV_16UC1);
  EXPECT_EQ(pano.size(), cv::Size(kOutW, kOutH));
  EXPECT_EQ(blender.roi(), cv::Rect(0, 0, kOutW, kOutH));
  EXPECT_EQ(countOf(out, "optflow: "), 1) << out;
  EXPECT_EQ(countOf(out, "alfablender: "), 1) << out;
  EXPECT_LT(out.find("optflow: "), out.find("alfablender: "));
  EXPECT_EQ(countOf(out, "ms\n"), 2) << out;
  // 12-bit samples stay 12-bit; the rendered circles cover the whole sphere.
  double lo, hi;
  cv::minMaxLoc(pano, &lo, &hi);
  EXPECT_LE(hi, 4095.0);
  EXPECT_GT(cv::countNonZero(pano), static_cast<int>(pano.total() * 0.95));
}

TEST_F(RawBlender, EveryFrameIsBlendedAfresh) {
  // A second, different set: the scene turned half way round.
  const RawRig& a = rig();
  std::vector<cv::Mat> b(a.mosaics.begin() + 3, a.mosaics.end());
  b.insert(b.end(), a.mosaics.begin(), a.mosaics.begin() + 3);

  cv::Mat first, second;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(blender.blendFrame(a.mosaics, first));
  const std::string firstOut = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(blender.first());
  EXPECT_EQ(countOf(firstOut, "optflow: "), 1);
  EXPECT_EQ(countOf(firstOut, "alfablender: "), 1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(blender.blendFrame(b, second));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  RawProbe fresh;
  fresh.setSpeed(SPEED_FAST);
  ASSERT_TRUE(fresh.init(a.offset, a.sizes(), a.sizes(), kOutW, kOutH));
  cv::Mat alone;
  ASSERT_TRUE(quietBlend(fresh, b, alone));
  EXPECT_EQ(cv::countNonZero(second != alone), 0) << "the first frame leaked into the second";
  EXPECT_GT(cv::countNonZero(second != first), 0);
}

// Every site (of a sample grid that meets all four colours) against a plain
// reference: its own map point, its colour's sampler, the weighted mean.
TEST_F(RawBlender, SitesAreTheWeightedMeanOfTheirLenses) {
  for (const bool rotated : {false, true}) {
    SCOPED_TRACE(rotated ? "rotated" : "unrotated");
    if (rotated) {
      const float a = 0.3f;  // about the x axis: lenses' views move up and down
      const cv::Mat rot = (cv::Mat_<float>(3, 3) << 1, 0, 0, 0, std::cos(a), -std::sin(a), 0,
                           std::sin(a), std::cos(a));
      blender.setRotation(rot);
    }
    cv::Mat pano;
    ASSERT_TRUE(quietBlend(blender, rig().mosaics, pano));
    int wrong = 0;
    for (int r = 0; r < kOutH; r += 3) {
      for (int c = 0; c < kOutW; c += 5) {
        const unsigned short want = blender.expectedSite(rig().mosaics, r, c);
        if (pano.at<unsigned short>(r, c) != want && ++wrong <= 5) {
          ADD_FAILURE() << "site (" << r << ", " << c << "): " << pano.at<unsigned short>(r, c)
                        << ", expected " << want;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Lens circles larger than their images: near the image edges a lens has no
// complete same-colour neighbourhood. Such a lens must add nothing; a 0 at
// full weight would pull flat grey down at the lens edges.
TEST(RawBlenderEdges, LensWithoutNeighbourhoodAddsNoWeight) {
  const RawRig cropped(kFish, 1024, 0.62f);
  std::vector<cv::Mat> flat(6, cv::Mat(kFish, kFish, CV_16UC1, cv::Scalar(1000)));
  RawProbe blender;
  blender.setSpeed(SPEED_FAST);
  ASSERT_TRUE(blender.init(cropped.offset, cropped.sizes(), cropped.sizes(), kOutW, kOutH));
  cv::Mat pano;
  ASSERT_TRUE(quietBlend(blender, flat, pano));
  // 999: the samplers truncate their interpolation of 1000 and 1000.
  const int grey = cv::countNonZero(pano == 1000) + cv::countNonZero(pano == 999);
  const int black = cv::countNonZero(pano == 0);
  EXPECT_EQ(grey + black, static_cast<int>(pano.total())) << "sites between 0 and 999";
  EXPECT_GT(grey, static_cast<int>(pano.total() * 0.8));
}

// ---- the facade's type 3 ----

TEST(RawFacade, StereoStacksTwoMosaicEyes) {
  SeamlessBlender stereo(BLENDER_RAW, PANO_STEREO_LEFT_TOP);
  stereo.setSpeed(SPEED_FAST);
  ASSERT_TRUE(stereo.init(rig().offset, rig().sizes(), rig().sizes(), kOutW, kOutH));
  cv::Mat pano;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(stereo.blendImage(rig().mosaics, pano));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pano.type(), CV_16UC1);
  EXPECT_EQ(pano.size(), cv::Size(kOutW, 2 * kOutH));
  // Each eye prints its own two lines whole.
  EXPECT_EQ(countOf(out, "optflow: "), 2) << out;
  EXPECT_EQ(countOf(out, "alfablender: "), 2) << out;
  EXPECT_EQ(countOf(out, "ms\n"), 4) << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const bool timing = line.rfind("optflow: ", 0) == 0 || line.rfind("alfablender: ", 0) == 0;
    EXPECT_TRUE(timing && line.size() > 2 && line.compare(line.size() - 2, 2, "ms") == 0) << line;
  }

  SeamlessBlender left(BLENDER_RAW, PANO_LEFT_EYE), right(BLENDER_RAW, PANO_RIGHT_EYE);
  left.setSpeed(SPEED_FAST);
  right.setSpeed(SPEED_FAST);
  ASSERT_TRUE(left.init(rig().offset, rig().sizes(), rig().sizes(), kOutW, kOutH));
  ASSERT_TRUE(right.init(rig().offset, rig().sizes(), rig().sizes(), kOutW, kOutH));
  cv::Mat l, r;
  ASSERT_TRUE(quietBlend(left, rig().mosaics, l));
  ASSERT_TRUE(quietBlend(right, rig().mosaics, r));
  EXPECT_EQ(cv::countNonZero(pano.rowRange(0, kOutH) != l), 0);
  EXPECT_EQ(cv::countNonZero(pano.rowRange(kOutH, 2 * kOutH) != r), 0);
  EXPECT_GT(cv::countNonZero(l != r), 0);
}

TEST(RawFacade, WrongImageCount) {
  std::vector<cv::Mat> five(rig().mosaics.begin(), rig().mosaics.begin() + 5);
  // Mono: the exception reaches the caller.
  SeamlessBlender mono(BLENDER_RAW, PANO_MONO);
  mono.setSpeed(SPEED_FAST);
  ASSERT_TRUE(mono.init(rig().offset, rig().sizes(), rig().sizes(), kOutW, kOutH));
  cv::Mat pano;
  EXPECT_THROW(mono.blendImage(five, pano), cv::Exception);
  // Stereo: thrown on the eye threads, it becomes a failed blend.
  SeamlessBlender stereo(BLENDER_RAW, PANO_STEREO_RIGHT_TOP);
  stereo.setSpeed(SPEED_FAST);
  ASSERT_TRUE(stereo.init(rig().offset, rig().sizes(), rig().sizes(), kOutW, kOutH));
  cv::Mat both;
  EXPECT_FALSE(stereo.blendFrame(five, both));
}

}  // namespace
}  // namespace vlq::test
