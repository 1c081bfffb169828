/*
 * Checks vlq::alphaBlend on 4-row, 6-column images: the weighted sum, its truncation and
 * saturation to 8 bits, and the empty result for lists or sizes that do not fit together. Constant
 * images and weights let every expected value be worked out by hand.
 */
#include <gtest/gtest.h>

#include "Stitcher/AlphaBlend.h"

namespace {

cv::Mat image(int value) { return cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(value)); }
cv::Mat weight(float w) { return cv::Mat(4, 6, CV_32FC1, cv::Scalar(w)); }

TEST(AlphaBlendTest, WeightedSumIsTruncated) {
  struct Case {
    std::vector<int> values;
    std::vector<float> weights;
    int expected;
  } cases[] = {
      {{101, 100}, {0.5f, 0.5f}, 100},          // 100.5 truncates
      {{10, 20, 30, 40, 50, 60}, {0, 0, 1, 0, 0, 0}, 30},
      {{255, 255}, {0.75f, 0.5f}, 255},        // weights above one saturate
      {{200}, {-1.0f}, 0},
  };
  for (const Case& c : cases) {
    std::vector<cv::Mat> images, alphas;
    for (size_t i = 0; i < c.values.size(); ++i) {
      images.push_back(image(c.values[i]));
      alphas.push_back(weight(c.weights[i]));
    }
    const cv::Mat out = vlq::alphaBlend(images, alphas);
    ASSERT_EQ(out.type(), CV_8UC3);
    ASSERT_EQ(out.size(), cv::Size(6, 4));
    // Row 3, column 5 is the last pixel, so a loop that stops one row or column short shows up
    // here.
    EXPECT_EQ(out.at<cv::Vec3b>(3, 5), cv::Vec3b::all(c.expected)) << c.values[0];
  }
}

TEST(AlphaBlendTest, EachPixelAndChannelHasItsOwnWeight) {
  std::vector<cv::Mat> images{image(0), image(0)}, alphas{weight(0), weight(0)};
  images[0].at<cv::Vec3b>(1, 2) = cv::Vec3b(10, 20, 30);
  alphas[0].at<float>(1, 2) = 1.0f;
  const cv::Mat out = vlq::alphaBlend(images, alphas);
  EXPECT_EQ(out.at<cv::Vec3b>(1, 2), cv::Vec3b(10, 20, 30));
  // countNonZero takes one channel only, so the result is viewed as 4 x 18 single values; the
  // three non-zero ones are 10, 20 and 30.
  EXPECT_EQ(cv::countNonZero(out.reshape(1)), 3);
}

TEST(AlphaBlendTest, MismatchedListsGiveAnEmptyResult) {
  std::vector<cv::Mat> none;
  std::vector<cv::Mat> two{image(1), image(1)}, one{weight(1)};
  EXPECT_TRUE(vlq::alphaBlend(none, none).empty());
  EXPECT_TRUE(vlq::alphaBlend(two, one).empty());
  // The lists are equally long here; the 2 x 2 second image alone causes the refusal.
  std::vector<cv::Mat> small{image(1), cv::Mat(2, 2, CV_8UC3)}, w{weight(1), weight(1)};
  EXPECT_TRUE(vlq::alphaBlend(small, w).empty());
}

}  // namespace
