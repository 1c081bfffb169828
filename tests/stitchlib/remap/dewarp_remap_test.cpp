#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "Dewarp.h"
#include "FisheyeRenderer.h"
#include "Transform.h"

namespace {

using vlq::Dewarp;

TEST(DewarpRemapTest, SamplesBilinearlyAndSkipsNegativePositions) {
  const int w = 6, h = 5;
  std::vector<unsigned char> src(w * h);
  for (int i = 0; i < w * h; ++i) src[i] = static_cast<unsigned char>(7 * i + 3);
  auto at = [&](int x, int y) { return int(src[y * w + x]); };
  struct Case {
    float x, y;
    int expected;
  };
  const std::vector<Case> cases = {
      {0, 0, at(0, 0)},
      {2.5f, 3.0f, int((at(2, 3) + at(3, 3)) / 2.0 + 0.5)},
      {1.0f, 1.5f, int((at(1, 1) + at(1, 2)) / 2.0 + 0.5)},
      {4.75f, 3.25f,
       int(0.25 * 0.75 * at(4, 3) + 0.75 * 0.75 * at(5, 3) + 0.25 * 0.25 * at(4, 4) +
           0.75 * 0.25 * at(5, 4) + 0.5)},
      {5.0f, 4.0f, at(5, 4)},      // last pixel: read, not skipped
      {5.5f, 1.0f, at(5, 1)},      // past the last column: edge pixel
      {2.0f, 1e6f, at(2, 4)},      // far below: edge row
      {std::numeric_limits<float>::infinity(), 0.0f, at(5, 0)},
      {-0.5f, 1.0f, 99},           // negative: untouched
      {1.0f, -2.0f, 99},
      {std::numeric_limits<float>::quiet_NaN(), 1.0f, 99},
  };
  std::vector<float> map;
  for (const Case& c : cases) {
    map.push_back(c.x);
    map.push_back(c.y);
  }
  const int n = static_cast<int>(cases.size());
  std::vector<unsigned char> region(n, 99);
  Dewarp::getImage(src.data(), region.data(), map.data(), w, h, n, 1, 1, 1);
  std::vector<unsigned char> full(n, 99);
  Dewarp::getImage(src.data(), full.data(), map.data(), w, h, n, 1, 1, vlq::MAPTYPE_PIXEL);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(region[i], cases[i].expected) << i;
    EXPECT_EQ(full[i], cases[i].expected == 99 ? 0 : cases[i].expected) << i;  // cleared
  }
}

// The region remap of a 3-channel source into a 4-channel output writes
// channels 0..2 and keeps channel 3; every band split (6 bands; 8 for the
// full form) gives the same pixels as a one-row-at-a-time reference.
TEST(DewarpRemapTest, RegionFormKeepsExtraChannelsAndBandsAgree) {
  const int w = 21, h = 15;
  std::mt19937 rng(3);
  std::vector<unsigned char> src(w * h * 3);
  for (unsigned char& v : src) v = static_cast<unsigned char>(rng() % 256);
  std::uniform_real_distribution<float> x(-2.0f, w + 2.0f), y(-2.0f, h + 2.0f);
  for (int outH : {5, 7, 13}) {
    const int outW = 9;
    std::vector<float> map(outW * outH * 2);
    for (size_t k = 0; k < map.size(); k += 2) {
      map[k] = x(rng);
      map[k + 1] = y(rng);
    }
    std::vector<unsigned char> four(outW * outH * 4, 255);
    Dewarp::getImage(src.data(), four.data(), map.data(), w, h, outW, outH, 3, 4);
    std::unique_ptr<unsigned char[]> three(
        Dewarp::getImage(src.data(), map.data(), w, h, outW, outH, 3));
    for (int row = 0; row < outH; ++row) {
      std::vector<unsigned char> one(outW * 3, 0);
      Dewarp::getImage(src.data(), one.data(), map.data() + row * outW * 2, w, h, outW, 1, 3,
                       vlq::MAPTYPE_PIXEL);
      for (int col = 0; col < outW; ++col) {
        const int p = row * outW + col;
        const bool negative = map[2 * p] < 0 || map[2 * p + 1] < 0;
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(three[3 * p + c], one[3 * col + c]);
          ASSERT_EQ(four[4 * p + c], negative ? 255 : one[3 * col + c]);
        }
        ASSERT_EQ(four[4 * p + 3], 255);
      }
    }
  }
}

// Normalised pairs are scaled by the source size; a map made by the lens
// code keeps them below the last column and row.
TEST(DewarpRemapTest, NormalisedMapsScaleBySourceSize) {
  const int w = 8, h = 4;
  std::vector<unsigned char> src(w * h);
  for (int i = 0; i < w * h; ++i) src[i] = static_cast<unsigned char>(i * 5);
  const float map[2] = {3.0f / 8, 2.0f / 4};  // pixel (3, 2)
  unsigned char out = 0;
  Dewarp::getImage(src.data(), &out, map, w, h, 1, 1, 1, vlq::MAPTYPE_NORMALIZED);
  EXPECT_EQ(out, src[2 * w + 3]);
}

TEST(DewarpRemapTest, MaskMarksPairsWithoutNegativeValues) {
  const int w = 5, h = 9;
  std::vector<float> map(w * h * 2, 0.0f);
  map[2 * 7] = -1.0f;
  map[2 * 20 + 1] = -0.5f;
  map[2 * 44] = 3.0f;
  std::unique_ptr<unsigned char[]> mask(Dewarp::getMask(map.data(), 0, 0, w, h));
  for (int p = 0; p < w * h; ++p) EXPECT_EQ(mask[p], (p == 7 || p == 20) ? 0 : 1) << p;
}

// A fisheye drawn by hand, remapped through lens 1's map of a six-lens ring
// (yaw 60, looking at longitude 120): its centre lands at longitude 120 on
// the equator, a dot 30 degrees off-axis to the right (+x) at polar angle 60
// (up), one 30 degrees off-axis downwards (+y) at longitude 90.
TEST(DewarpRemapTest, FeaturesLandWhereTheDirectionConventionSays) {
  const int size = 400, panoW = 720, panoH = 360;
  const float radius = 190.0f;
  const int lensType = 12;
  const std::string offset = halvo_test::ringOffset(6, size, size, radius, lensType);
  const double rho = radius * vlq::Lens::fov2Radius(30.0, lensType) /
                     vlq::Lens::fov2Radius(vlq::Lens::getFov(lensType) / 2, lensType);
  cv::Mat fisheye(size, size, CV_8UC3, cv::Scalar(0, 0, 0));
  const cv::Point2d c(size / 2.0, size / 2.0);
  cv::circle(fisheye, c, 4, cv::Scalar(0, 0, 255), cv::FILLED);                       // red
  cv::circle(fisheye, c + cv::Point2d(rho, 0), 4, cv::Scalar(0, 255, 0), cv::FILLED);  // green
  cv::circle(fisheye, c + cv::Point2d(0, rho), 4, cv::Scalar(255, 0, 0), cv::FILLED);  // blue

  Dewarp dewarp;
  dewarp.setOffset(offset);
  dewarp.init(std::vector<int>(6, size), std::vector<int>(6, size), panoW, panoH, 0);
  const float* map = dewarp.getMap(1, vlq::MAPTYPE_PIXEL, 0, 0.0f);
  cv::Mat viaDewarp(panoH, panoW, CV_8UC3), viaTransform(panoH, panoW, CV_8UC3);
  Dewarp::getImage(fisheye.data, viaDewarp.data, map, size, size, panoW, panoH, 3,
                   vlq::MAPTYPE_PIXEL);
  vlq::Transform::getImage(fisheye.data, viaTransform.data, map, size, size, panoW, panoH, 3,
                           vlq::MAPTYPE_PIXEL);

  struct Feature {
    int channel;
    double longitude, polar;
  };
  const Feature features[] = {{2, 120, 90}, {1, 120, 60}, {0, 90, 90}};
  for (const cv::Mat& pano : {viaDewarp, viaTransform}) {
    for (const Feature& f : features) {
      cv::Mat plane, others, mask;
      cv::extractChannel(pano, plane, f.channel);
      cv::Mat sum;
      cv::transform(pano, sum, cv::Matx13f(1, 1, 1));
      mask = (plane > 128) & (sum < 255 + 64);
      const cv::Moments m = cv::moments(mask, true);
      ASSERT_GT(m.m00, 4) << f.channel;
      const double col = m.m10 / m.m00, row = m.m01 / m.m00;
      EXPECT_NEAR(col, (360.0 - f.longitude) * panoW / 360.0, 1.0) << f.channel;
      EXPECT_NEAR(row, f.polar * panoH / 180.0, 1.0) << f.channel;
    }
  }
}

}  // namespace
