// The template blender's weights: sectors, seam ramps, the row fill, masks
// given from outside and a second init.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Dewarp.h"
#include "FisheyeRenderer.h"
#include "SeamlessBlender/SphereWeights.h"
#include "TemplateTestRig.h"

namespace vlq::test {
namespace {

constexpr int kFish = 240;
constexpr int kMapW = 1024, kMapH = 512;

std::vector<int> sizes() { return std::vector<int>(6, kFish); }
std::string offset() { return halvo_test::ringOffset(6, kFish, kFish, 118.0f, 10); }

std::unique_ptr<TemplateProbe> initialised(PANOTYPE pano, float blendAngle = 5.0f) {
  auto probe = std::make_unique<TemplateProbe>();
  probe->setPanoType(pano);
  probe->setBlendAngle(blendAngle);
  EXPECT_TRUE(probe->init(offset(), sizes(), sizes(), kMapW, kMapH));
  return probe;
}

// Weighted mean column of a weight row (the lens's sector centre when the
// sector does not wrap).
double centroid(const cv::Mat& alpha, int row) {
  double sum = 0.0, weighted = 0.0;
  for (int j = 0; j < alpha.cols; ++j) {
    sum += alpha.at<float>(row, j);
    weighted += alpha.at<float>(row, j) * j;
  }
  return weighted / sum;
}

class Weights : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int p = 0; p < 3; ++p) probes[p] = initialised(PANOTYPE(p)).release();
  }
  static void TearDownTestSuite() {
    for (TemplateProbe*& p : probes) {
      delete p;
      p = nullptr;
    }
  }
  static TemplateProbe* probes[3];
};
TemplateProbe* Weights::probes[3] = {nullptr, nullptr, nullptr};

TEST_F(Weights, SixLensesShareEveryPixel) {
  const std::vector<cv::Mat>& alphas = probes[0]->weights();
  ASSERT_EQ(alphas.size(), 6u);
  long off = 0;
  for (int i = 1; i < kMapH; ++i) {
    for (int j = 0; j < kMapW; ++j) {
      double sum = 0.0;
      for (const cv::Mat& a : alphas) sum += a.at<float>(i, j);
      if (std::fabs(sum - 1.0) > 1e-5) ++off;
    }
  }
  RecordProperty("pixels_off", std::to_string(off));
  // Pixels exactly on a sector boundary may fall to neither or both lenses.
  EXPECT_LE(off, kMapW * (kMapH - 1) / 10000);
  for (const cv::Mat& a : alphas) EXPECT_EQ(cv::norm(a.row(0), a.row(1), cv::NORM_INF), 0.0);
}

// On the equator lens k owns the 55 degrees around longitude 180 - 60 k and
// ramps over 5 degrees at each seam.
TEST_F(Weights, SectorsAndSeamRampsOnTheEquator) {
  const int row = kMapH / 2;
  const double perDegree = kMapW / 360.0;
  for (int k = 0; k < 6; ++k) {
    const cv::Mat& a = probes[0]->weights()[k];
    int ones = 0, ramp = 0;
    for (int j = 0; j < kMapW; ++j) {
      const float v = a.at<float>(row, j);
      if (v == 1.0f) ++ones;
      if (v > 0.0f && v < 1.0f) ++ramp;
    }
    EXPECT_NEAR(ones, 55.0 * perDegree, 2.0) << "lens " << k;
    EXPECT_NEAR(ramp, 2 * 5.0 * perDegree, 3.0) << "lens " << k;
    // The sector centre, for a lens away from the row ends.
    if (k <= 2) {
      const double centreColumn = (360.0 - (180.0 - 60.0 * k)) * perDegree;
      EXPECT_NEAR(centroid(a, row), centreColumn, 1.0) << "lens " << k;
      EXPECT_EQ(a.at<float>(row, static_cast<int>(centreColumn)), 1.0f) << "lens " << k;
    }
  }
}

// Eye types turn every sector by +30 (type 1) and -30 degrees (type 2).
TEST_F(Weights, EyeTypesTurnTheSectors) {
  const double shift = 30.0 * kMapW / 360.0;  // 85.3 columns
  for (int row : {kMapH / 2, kMapH / 4}) {
    const double mono = centroid(probes[0]->weights()[1], row);
    EXPECT_NEAR(centroid(probes[1]->weights()[1], row) - mono, shift, 0.5) << "row " << row;
    EXPECT_NEAR(centroid(probes[2]->weights()[1], row) - mono, -shift, 0.5) << "row " << row;
  }
}

TEST(RowFill, RunInsideTheRow) {
  const int w = 40;
  std::vector<char> zone(w, 0);
  for (int j = 10; j <= 19; ++j) zone[j] = 1;
  std::vector<float> rising(w, -1.0f), falling(w, -1.0f);
  sphere_weights::rampRow(rising.data(), zone, true);
  sphere_weights::rampRow(falling.data(), zone, false);
  for (int j = 0; j < w; ++j) {
    if (j < 10 || j > 19) {
      EXPECT_EQ(rising[j], -1.0f) << j;
      EXPECT_EQ(falling[j], -1.0f) << j;
    } else {
      EXPECT_FLOAT_EQ(rising[j], (j - 9) / 11.0f) << j;
      EXPECT_FLOAT_EQ(falling[j], 1.0f - (j - 9) / 11.0f) << j;
    }
  }
}

TEST(RowFill, RunWrappingAroundTheRowEnd) {
  const int w = 40;
  std::vector<char> zone(w, 0);
  const std::vector<int> order = {w - 3, w - 2, w - 1, 0, 1, 2};
  for (int j : order) zone[j] = 1;
  std::vector<float> rising(w, -1.0f);
  sphere_weights::rampRow(rising.data(), zone, true);
  for (size_t s = 0; s < order.size(); ++s) {
    EXPECT_FLOAT_EQ(rising[order[s]], (s + 1) / 7.0f) << "step " << s;
  }
  for (int j = 3; j < w - 3; ++j) EXPECT_EQ(rising[j], -1.0f) << j;
}

// A second init rebuilds the weights from scratch, whichever way the blend
// angle moved (a narrower one would otherwise keep the old ramp's outer part).
TEST(TemplateWeights, SecondInitStartsFromClearedWeights) {
  for (auto [first, second] : {std::pair{5.0f, 10.0f}, {10.0f, 5.0f}}) {
    auto fresh = initialised(PANO_MONO, second);
    auto again = initialised(PANO_MONO, first);
    again->setBlendAngle(second);
    ASSERT_TRUE(again->init(offset(), sizes(), sizes(), kMapW, kMapH));
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(cv::norm(fresh->weights()[k], again->weights()[k], cv::NORM_INF), 0.0)
          << first << " then " << second << ", lens " << k;
    }
  }
}

// With lens 0's mask 1 everywhere and the others 0, a map-sized blend is lens
// 0's plain remap through its lens map.
TEST(TemplateWeights, MasksReplaceTheWeights) {
  auto probe = initialised(PANO_MONO);
  std::vector<cv::Mat> images = lensImages(6, kFish);
  images[0] =
      halvo_test::renderFisheye(halvo_test::makeTestPanorama(cv::Size(720, 360)), offset(), 0);
  std::vector<cv::Mat> masks(6, cv::Mat::zeros(64, 128, CV_32F));
  masks[0] = cv::Mat::ones(100, 100, CV_32F);
  probe->setAlpha(masks);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(cv::norm(probe->weights()[k], cv::NORM_INF), k == 0 ? 1.0 : 0.0) << k;
    EXPECT_EQ(probe->weights()[k].size(), cv::Size(kMapW, kMapH));
  }
  cv::Mat out;
  ASSERT_TRUE(probe->blendImage(images, out));
  ASSERT_EQ(out.size(), cv::Size(kMapW, kMapH));

  const cv::Mat& map = probe->lensMaps()[0];
  cv::Mat plain(kMapH, kMapW, CV_8UC3);
  Dewarp::getImage(images[0].data, plain.data, map.ptr<float>(), kFish, kFish, kMapW, kMapH, 3,
                   MAPTYPE_PIXEL);
  long seen = 0, off = 0;
  // Rows 0 and H - 2 are copies of their neighbours.
  for (int i = 1; i < kMapH; ++i) {
    if (i == kMapH - 2) continue;
    for (int j = 0; j < kMapW; ++j) {
      const cv::Vec2f pair = map.at<cv::Vec2f>(i, j);
      if (pair[0] == 0.0f && pair[1] == 0.0f) continue;
      ++seen;
      const cv::Vec3b a = out.at<cv::Vec3b>(i, j), b = plain.at<cv::Vec3b>(i, j);
      for (int c = 0; c < 3; ++c) off += std::abs(a[c] - b[c]) > 1;
    }
  }
  EXPECT_GT(seen, kMapW * kMapH / 3);
  EXPECT_EQ(off, 0);
}

TEST(TemplateWeights, UnusableMasksLeaveTheWeightsAlone) {
  auto probe = initialised(PANO_MONO);
  std::vector<cv::Mat> before;
  for (const cv::Mat& a : probe->weights()) before.push_back(a.clone());
  const cv::Mat one = cv::Mat::ones(16, 32, CV_32F);
  struct Case {
    std::string name;
    std::vector<cv::Mat> masks;
  };
  std::vector<Case> cases = {{"five masks", std::vector<cv::Mat>(5, one)},
                             {"a byte mask", std::vector<cv::Mat>(6, one)},
                             {"a three-channel mask", std::vector<cv::Mat>(6, one)},
                             {"an empty mask", std::vector<cv::Mat>(6, one)}};
  cases[1].masks[2] = cv::Mat::ones(16, 32, CV_8U);
  cases[2].masks[4] = cv::Mat::ones(16, 32, CV_32FC3);
  cases[3].masks[5] = cv::Mat();
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    probe->setAlpha(c.masks);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERROR"), std::string::npos) << c.name;
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(cv::norm(probe->weights()[k], before[k], cv::NORM_INF), 0.0) << c.name;
    }
  }
}

}  // namespace
}  // namespace vlq::test
