// The three forms of visualizeMatches: the stacked canvas, markers and lines
// where the points are, skipped missing points, and an untouched input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AutoCalib/MatchDrawing.h"

namespace {

const cv::Vec3b kRed(0, 0, 255), kGreen(0, 255, 0), kYellow(0, 255, 255), kBlack(0, 0, 0);

cv::Mat plain(cv::Vec3b colour) { return cv::Mat(80, 100, CV_8UC3, cv::Scalar(colour)); }

struct Pixel {
  int x, y;
  cv::Vec3b colour;
};

void expectPixels(const cv::Mat& canvas, const std::vector<Pixel>& pixels) {
  for (const Pixel& p : pixels) {
    EXPECT_EQ(canvas.at<cv::Vec3b>(p.y, p.x), p.colour) << "at (" << p.x << ", " << p.y << ")";
  }
}

TEST(MatchDrawingTest, PairsOnTheStackedImages) {
  const cv::Mat first = plain(kBlack), second = plain(cv::Vec3b(1, 2, 3));
  cv::Mat out;
  visualizeMatches(first, second, out, {{cv::Point2f(10, 10), cv::Point2f(10.3f, 9.7f)}});
  ASSERT_EQ(out.size(), cv::Size(100, 160));
  ASSERT_EQ(out.type(), CV_8UC3);
  std::vector<Pixel> pixels = {
      // Red crosses of size 20 at both ends (the line covers their centres).
      {0, 10, kRed}, {20, 10, kRed}, {10, 0, kRed}, {0, 90, kRed}, {20, 90, kRed}, {10, 100, kRed},
      // Off the marks: the images as they were.
      {50, 40, kBlack}, {50, 120, cv::Vec3b(1, 2, 3)}, {11, 50, kBlack}, {21, 10, kBlack}};
  for (int y = 10; y <= 90; ++y) pixels.push_back({10, y, kGreen});
  expectPixels(out, pixels);
}

TEST(MatchDrawingTest, PointListsSkipMissingPoints) {
  const cv::Mat first = plain(kBlack), second = plain(kBlack);
  const cv::Point2f none(-1, -1);
  cv::Mat alone;
  visualizeMatches(first, second, alone, {cv::Point2f(50, 40)}, {cv::Point2f(60, 30)});
  // Diamonds of size 40 and a line 3 wide, from (50, 40) to (60, 110).
  expectPixels(alone, {{55, 75, kGreen}, {54, 75, kGreen}, {56, 75, kGreen}, {50, 20, kRed},
                       {30, 40, kRed}, {60, 130, kRed}, {30, 75, kBlack}});
  struct Case {
    const char* name;
    std::vector<cv::Point2f> firstPoints, secondPoints;
  };
  const Case cases[] = {
      {"first missing", {none, cv::Point2f(50, 40)}, {cv::Point2f(5, 5), cv::Point2f(60, 30)}},
      {"second missing", {cv::Point2f(5, 5), cv::Point2f(50, 40)}, {none, cv::Point2f(60, 30)}},
      {"both missing", {cv::Point2f(50, 40), none}, {cv::Point2f(60, 30), none}},
      {"second list longer", {cv::Point2f(50, 40)}, {cv::Point2f(60, 30), cv::Point2f(5, 5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat out;
    visualizeMatches(first, second, out, c.firstPoints, c.secondPoints);
    ASSERT_EQ(out.size(), alone.size());
    EXPECT_EQ(cv::norm(out, alone, cv::NORM_INF), 0.0);
  }
}

TEST(MatchDrawingTest, OneImageFormDrawsOnACopy) {
  const cv::Mat image = plain(kBlack);
  const cv::Mat before = image.clone();
  cv::Mat out;
  visualizeMatches(image, out, {cv::Point2f(20, 40), cv::Point2f(70, 10)},
                   {cv::Point2f(60, 40), cv::Point2f(70, 60)});
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0);
  ASSERT_EQ(out.size(), image.size());
  EXPECT_NE(out.data, image.data);
  // Yellow lines 2 wide, no offset between the two points; red crosses.
  expectPixels(out, {{40, 40, kYellow}, {40, 39, kYellow}, {70, 35, kYellow}, {10, 40, kRed},
                     {60, 50, kRed}, {80, 10, kRed}, {70, 70, kRed}, {40, 60, kBlack}});
}

}  // namespace
