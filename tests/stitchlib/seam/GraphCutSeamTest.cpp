// The graph-cut seam between two overlapping images: where the cut falls, how
// the weights are made, and what is refused.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

#include "opticalFlow/optical_flow/GraphCutSeam.h"

namespace {

// mask1 loses its four right-most columns, mask2 its four left-most, as the
// seam alpha maps seed them.
void seedMasks(cv::Size size, cv::Mat& mask1, cv::Mat& mask2) {
  mask1 = cv::Mat(size, CV_8UC1, cv::Scalar(255));
  mask2 = cv::Mat(size, CV_8UC1, cv::Scalar(255));
  mask1.colRange(size.width - 4, size.width).setTo(0);
  mask2.colRange(0, 4).setTo(0);
}

cv::Mat texture(cv::Size size, int type) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  if (type == CV_32FC3) image.convertTo(image, CV_32FC3);
  return image;
}

// Last column of each row that mask1 keeps.
std::vector<int> cutColumns(const cv::Mat& mask1) {
  std::vector<int> columns;
  for (int y = 0; y < mask1.rows; ++y) {
    int last = -1;
    for (int x = 0; x < mask1.cols; ++x)
      if (mask1.at<uchar>(y, x)) last = x;
    columns.push_back(last);
  }
  return columns;
}

TEST(GraphCutSeam, IdenticalImagesAreCutAtTheMiddleColumn) {
  for (int type : {CV_8UC3, CV_32FC3}) {
    const cv::Mat image = texture(cv::Size(20, 8), type);
    cv::Mat mask1, mask2;
    seedMasks(image.size(), mask1, mask2);
    GCColor_find_seam(image, image, {0, 0}, {0, 0}, cv::Rect(0, 0, 20, 8), mask1, mask2);
    cv::Mat want1(8, 20, CV_8UC1, cv::Scalar(0));
    want1.colRange(0, 11).setTo(255);
    EXPECT_EQ(cv::countNonZero(mask1 != want1), 0) << cv::typeToString(type) << "\n" << mask1;
    EXPECT_EQ(cv::countNonZero(mask2 != ~want1), 0) << cv::typeToString(type) << "\n" << mask2;
  }
}

TEST(GraphCutSeam, TheCutAvoidsColumnsWhereTheImagesDiffer) {
  const cv::Mat image1 = texture(cv::Size(20, 8), CV_8UC3);
  cv::Mat image2 = image1.clone();
  image2.colRange(8, 13).setTo(cv::Scalar(255, 0, 255));
  cv::Mat mask1, mask2;
  seedMasks(image1.size(), mask1, mask2);
  GCColor_find_seam(image1, image2, {0, 0}, {0, 0}, cv::Rect(0, 0, 20, 8), mask1, mask2);
  for (int last : cutColumns(mask1)) {
    // A cut between columns c and c + 1 pays for both; neither may differ.
    EXPECT_TRUE(last <= 6 || last >= 13) << mask1;
  }
  // Every pixel still belongs to exactly one image.
  EXPECT_EQ(cv::countNonZero(mask1 & mask2), 0);
  EXPECT_EQ(cv::countNonZero(mask1 | mask2), 160);
}

TEST(GraphCutSeam, ARectanglePastTheImagesWritesOnlyInsideTheMasks) {
  // Image 2 sits five columns right of image 1; the rectangle covers both and
  // reaches beyond them on every side.
  const cv::Mat image1 = texture(cv::Size(10, 6), CV_8UC3);
  const cv::Mat image2 = texture(cv::Size(10, 6), CV_8UC3);
  cv::Mat mask1(6, 10, CV_8UC1, cv::Scalar(255)), mask2(6, 10, CV_8UC1, cv::Scalar(255));
  GCColor_find_seam(image1, image2, {0, 0}, {5, 0}, cv::Rect(-3, -2, 22, 10), mask1, mask2);
  // Outside the overlap only one image can supply a pixel: nothing changes there.
  EXPECT_EQ(cv::countNonZero(mask1.colRange(0, 5)), 30);
  EXPECT_EQ(cv::countNonZero(mask2.colRange(5, 10)), 30);
  // Inside it, each pixel went to one image.
  EXPECT_EQ(cv::countNonZero(mask1.colRange(5, 10) & mask2.colRange(0, 5)), 0);
  EXPECT_EQ(cv::countNonZero(mask1.colRange(5, 10) | mask2.colRange(0, 5)), 30);
}

TEST(GraphCutSeam, UnusableInputLeavesTheMasksUnchanged) {
  const cv::Mat bytes = texture(cv::Size(12, 6), CV_8UC3);
  const cv::Mat floats = texture(cv::Size(12, 6), CV_32FC3);
  cv::Mat grey;
  cv::cvtColor(bytes, grey, cv::COLOR_BGR2GRAY);
  cv::Mat shorts;
  bytes.convertTo(shorts, CV_16UC3);
  cv::Mat seed1, seed2;
  seedMasks(bytes.size(), seed1, seed2);
  struct Case {
    const char* what;
    cv::Mat img2;
    cv::Mat mask1;
    cv::Rect roi;
  };
  const cv::Rect whole(0, 0, 12, 6);
  const std::vector<Case> cases = {
      {"float second image", floats, seed1, whole},
      {"single-channel second image", grey, seed1, whole},
      {"16-bit second image", shorts, seed1, whole},
      {"mask of another size", bytes, seed1(cv::Rect(0, 0, 11, 6)).clone(), whole},
      {"mask of another type", bytes, cv::Mat(6, 12, CV_16UC1, cv::Scalar(255)), whole},
      {"empty rectangle", bytes, seed1, cv::Rect(0, 0, 0, 6)},
  };
  for (const Case& c : cases) {
    cv::Mat mask1 = c.mask1.clone(), mask2 = seed2.clone();
    const cv::Mat before1 = mask1.clone();
    GCColor_find_seam(bytes, c.img2, {0, 0}, {0, 0}, c.roi, mask1, mask2);
    EXPECT_EQ(cv::norm(mask1, before1, cv::NORM_INF), 0) << c.what;
    EXPECT_EQ(cv::norm(mask2, seed2, cv::NORM_INF), 0) << c.what;
  }
}

// Two pixels, one tied to each side, joined by one edge carrying the penalty:
// the maximum flow is that edge's weight.
TEST(GraphCutSeam, EdgeWeightsOfBothVariants) {
  struct Case {
    const char* what;
    cv::Size size;
    bool gradient;
    float flow;
  };
  // Each pixel's colour term is 10^2 = 100.
  const std::vector<Case> cases = {
      // (100 + 100 + 1) x 1.2 (outer column) + 1000
      {"colour, horizontal", {2, 1}, false, 201.0f * 1.2f + 1000.0f},
      {"colour, vertical", {1, 2}, false, 201.0f * 1.2f + 1000.0f},
      // (100 + 100) / (1 + 1 + 0.5 + 0.5 + 1) + 1 + 1000
      {"gradient, horizontal", {2, 1}, true, 50.0f + 1.0f + 1000.0f},
      {"gradient, vertical", {1, 2}, true, 50.0f + 1.0f + 1000.0f},
  };
  for (const Case& c : cases) {
    const cv::Mat img1(c.size, CV_32FC3, cv::Scalar(20, 30, 40));
    const cv::Mat img2(c.size, CV_32FC3, cv::Scalar(30, 30, 40));
    cv::Mat mask1(c.size, CV_8UC1, cv::Scalar(0)), mask2(c.size, CV_8UC1, cv::Scalar(0));
    mask1.at<uchar>(0) = 255;
    mask2.at<uchar>(1) = 255;
    const cv::Mat one(c.size, CV_32FC1, cv::Scalar(1.0f)), half(c.size, CV_32FC1, cv::Scalar(0.5f));
    const cv::Mat none(c.size, CV_32FC1, cv::Scalar(100.0f));
    const bool horizontal = c.size.width == 2;
    cv::detail::GCGraph<float> graph(2, 1);
    if (c.gradient) {
      // The other direction's gradients are large and must not be used.
      setGraphWeightsColorGrad(img1, img2, horizontal ? one : none, horizontal ? half : none,
                               horizontal ? none : one, horizontal ? none : half, mask1, mask2,
                               graph, 10000.0f, 1000.0f);
    } else {
      setGraphWeightsColor(img1, img2, mask1, mask2, graph, 10000.0f, 1000.0f);
    }
    EXPECT_NEAR(graph.maxFlow(), c.flow, 1e-2) << c.what;
    EXPECT_TRUE(graph.inSourceSegment(0)) << c.what;
    EXPECT_FALSE(graph.inSourceSegment(1)) << c.what;
  }
}

}  // namespace
