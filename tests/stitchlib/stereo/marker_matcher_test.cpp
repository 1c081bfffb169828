#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <opencv2/imgproc.hpp>

#include "Stitcher/MarkerMatcher.h"

namespace {

using Points = std::vector<cv::Point2f>;

// Random coloured shapes on smoothed noise: plenty of distinct corners.
cv::Mat texturedImage(int size = 256, unsigned seed = 7) {
  cv::RNG rng(seed);
  cv::Mat noise(size / 8, size / 8, CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
  cv::Mat image;
  cv::resize(noise, image, cv::Size(size, size), 0, 0, cv::INTER_CUBIC);
  for (int i = 0; i < 60; ++i) {
    const cv::Point c(rng.uniform(0, size), rng.uniform(0, size));
    const cv::Scalar colour(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    if (i % 2) {
      cv::circle(image, c, rng.uniform(3, 12), colour, cv::FILLED);
    } else {
      cv::rectangle(image, c, c + cv::Point(rng.uniform(4, 18), rng.uniform(4, 18)), colour,
                    cv::FILLED);
    }
  }
  return image;
}

cv::Mat warped(const cv::Mat& image, const cv::Mat& affine) {
  cv::Mat out;
  cv::warpAffine(image, out, affine, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  return out;
}

TEST(MarkerMatcherTest, IdenticalImagesGiveEqualListsInsideTheBorder) {
  cv::Mat a = texturedImage();
  cv::Mat b = a.clone();
  vlq::MarkerMatcher matcher;
  Points p1{{1, 1}}, p2;
  matcher.match(a, b, p1, p2, 1);
  ASSERT_GE(p1.size(), 9u);
  ASSERT_EQ(p1.size(), p2.size());
  for (size_t i = 0; i < p1.size(); ++i) {
    EXPECT_EQ(p1[i], p2[i]);
    EXPECT_GE(p1[i].x, 24.5f);
    EXPECT_GE(p1[i].y, 24.5f);
    EXPECT_LE(p1[i].x + 25, 256.0f);
    EXPECT_LE(p1[i].y + 25, 256.0f);
  }
}

TEST(MarkerMatcherTest, ShiftAndRotationAreRecovered) {
  cv::Mat a = texturedImage();
  // Image 2 is image 1 moved by (7, 3): P1 - P2 = (-7, -3).
  cv::Mat b = warped(a, (cv::Mat_<double>(2, 3) << 1, 0, 7, 0, 1, 3));
  vlq::MarkerMatcher matcher;
  Points p1, p2;
  // AKAZE keeps sub-pixel positions; ORB and BRISK points of coarse levels
  // are only held to the homography's 3 px.
  for (auto [type, tolerance] : {std::pair{1, 1.0f}, std::pair{0, 3.0f}}) {
    matcher.match(a, b, p1, p2, type);
    ASSERT_GE(p1.size(), 9u) << "feature type " << type;
    for (size_t i = 0; i < p1.size(); ++i) {
      EXPECT_NEAR(p1[i].x - p2[i].x, -7.0f, tolerance) << "feature type " << type;
      EXPECT_NEAR(p1[i].y - p2[i].y, -3.0f, tolerance) << "feature type " << type;
    }
  }

  // A 2 degree turn about the centre.
  const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(128, 128), 2.0, 1.0);
  cv::Mat c = warped(a, turn);
  matcher.match(a, c, p1, p2, 1);
  ASSERT_GE(p1.size(), 9u);
  for (size_t i = 0; i < p1.size(); ++i) {
    const cv::Mat q = turn * (cv::Mat_<double>(3, 1) << p1[i].x, p1[i].y, 1.0);
    EXPECT_NEAR(q.at<double>(0), p2[i].x, 1.0);
    EXPECT_NEAR(q.at<double>(1), p2[i].y, 1.0);
  }
}

TEST(MarkerMatcherTest, NothingToMatchGivesEmptyLists) {
  cv::Mat textured = texturedImage();
  cv::Mat uniform(256, 256, CV_8UC3, cv::Scalar(90, 120, 150));
  vlq::MarkerMatcher matcher;
  Points p1, p2;
  matcher.match(uniform, uniform, p1, p2, 1);
  EXPECT_TRUE(p1.empty());
  EXPECT_TRUE(p2.empty());
  matcher.match(textured, textured, p1, p2, 2);
  EXPECT_TRUE(p1.empty());
  EXPECT_TRUE(p2.empty());
  const cv::Rect whole(0, 0, 256, 256);
  EXPECT_TRUE(matcher.featureMatcher(textured, textured, whole, whole, p1, p2, 2));
  EXPECT_TRUE(p1.empty());
  // A second image smaller than the first fails inside and is caught.
  cv::Mat small = textured(cv::Rect(0, 0, 128, 128)).clone();
  EXPECT_FALSE(matcher.featureMatcher(textured, small, whole, whole, p1, p2, 1));
  matcher.match(textured, small, p1, p2, 1);
  EXPECT_TRUE(p1.empty());
}

TEST(MarkerMatcherTest, RectangleFormAppendsInImageCoordinates) {
  cv::Mat a = texturedImage(512, 11);
  cv::Mat b = a.clone();
  vlq::MarkerMatcher matcher;
  Points p1, p2;
  // The whole-image form before any match makes its own detectors.
  EXPECT_TRUE(matcher.featureMatcher(a, b, p1, p2, 1));
  ASSERT_GE(p1.size(), 9u);
  const size_t whole = p1.size();
  EXPECT_TRUE(matcher.featureMatcher(a, b, p1, p2, 1));
  EXPECT_EQ(p1.size(), whole) << "the whole-image form starts from empty lists";

  p1.clear();
  p2.clear();
  const cv::Rect r1(256, 0, 256, 256), r2(0, 256, 256, 256);
  cv::Mat moved = a.clone();
  a(r1).copyTo(moved(r2));
  ASSERT_TRUE(matcher.featureMatcher(a, moved, r1, r2, p1, p2, 1));
  ASSERT_GE(p1.size(), 9u);
  const size_t once = p1.size();
  for (size_t i = 0; i < p1.size(); ++i) {
    EXPECT_TRUE(r1.contains(p1[i]));
    EXPECT_NEAR(p1[i].x - p2[i].x, 256.0f, 1e-3f);
    EXPECT_NEAR(p1[i].y - p2[i].y, -256.0f, 1e-3f);
  }
  ASSERT_TRUE(matcher.featureMatcher(a, moved, r1, r2, p1, p2, 1));
  EXPECT_EQ(p1.size(), 2 * once);
}

TEST(MarkerMatcherTest, HomographyFilterNeedsElevenPairs) {
  vlq::MarkerMatcher matcher;
  for (size_t n : {10u, 11u}) {
    Points p1, p2;
    for (size_t i = 0; i < n; ++i) {
      p1.emplace_back(20.0f + 17 * i, 30.0f + (i * i * 7) % 90);
      p2.push_back(p1.back() + cv::Point2f(5, -2));
    }
    matcher.filter(p1, p2);
    EXPECT_EQ(p1.size(), n == 10 ? 0u : 11u);
    EXPECT_EQ(p2.size(), p1.size());
  }
}

TEST(MarkerMatcherTest, DirectionFilterKeepsTheDominantDisplacement) {
  vlq::MarkerMatcher matcher;
  Points p1, p2;
  // Five pairs with P1 - P2 = (0, -50), then five with (0, 50): a tie in the
  // first pass (bins 193 and 167), which keeps the lower bin, the second group.
  for (int i = 0; i < 5; ++i) {
    p1.emplace_back(100.0f + i, 100.0f);
    p2.emplace_back(100.0f + i, 150.0f);
  }
  for (int i = 0; i < 5; ++i) {
    p1.emplace_back(10.0f + i, 60.0f);
    p2.emplace_back(10.0f + i, 10.0f);
  }
  // One stray pair far off the dominant direction.
  p1.emplace_back(30, 30);
  p2.emplace_back(90, 30);
  matcher.filterPoints2(p1, p2);
  ASSERT_EQ(p1.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p1[i] - p2[i], cv::Point2f(0, 50));
}

TEST(MarkerMatcherTest, PatchCheckBordersAndScore) {
  cv::Mat image = texturedImage();
  struct Case {
    cv::Point2f point;
    bool kept;
  } cases[] = {{{24.5f, 128}, true},  {{24.0f, 128}, false}, {{128, 24.5f}, true},
               {{128, 24.0f}, false}, {{231.0f, 128}, true}, {{232.0f, 128}, false},
               {{128, 231.0f}, true}, {{128, 232.0f}, false}};
  vlq::MarkerMatcher matcher;
  for (const Case& c : cases) {
    Points p1{c.point}, p2{c.point};
    matcher.filterMatchPoints(image, image, p1, p2);
    EXPECT_EQ(p1.size(), c.kept ? 1u : 0u) << c.point;
  }

  // Constant patch against a patch lit on a fraction f of its pixels: the
  // normalised correlation is sqrt(f), 0.9 for f = 0.81 (2025 pixels), which
  // OpenCV's sums give one float step low; 2026 and 2024 pixels lie 2e-4
  // above and below.
  cv::Mat flat(50, 50, CV_8UC1, cv::Scalar(10));
  for (auto [lit, kept] : {std::pair{2026, true}, std::pair{2024, false}}) {
    cv::Mat spots(50, 50, CV_8UC1, cv::Scalar(0));
    for (int i = 0; i < lit; ++i) spots.at<uchar>(i / 50, i % 50) = 200;
    Points p1{{25, 25}}, p2{{25, 25}};
    matcher.filterMatchPoints(flat, spots, p1, p2);
    EXPECT_EQ(p1.size(), kept ? 1u : 0u) << lit;
  }
}

// The pairs left after the three filters, found step by step with the
// matcher's own members and a detector made as `match` makes its own.
Points filteredPairs(vlq::MarkerMatcher& matcher, cv::Mat& a, cv::Mat& b, size_t& paired) {
  auto akaze = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.001f, 4, 4,
                                 cv::KAZE::DIFF_PM_G2);
  std::vector<cv::KeyPoint> k1, k2;
  cv::Mat d1, d2;
  akaze->detectAndCompute(a, cv::noArray(), k1, d1);
  akaze->detectAndCompute(b, cv::noArray(), k2, d2);
  Points p1, p2;
  matcher.getMatchPoints(d1, d2, k1, k2, p1, p2);
  matcher.filterPoints2(p1, p2);
  paired = p1.size();
  matcher.filter(p1, p2);
  matcher.filterMatchPoints(a, b, p1, p2);
  return p1;
}

// Image 2 is image 1 with its right half moved down by 8 px: those pairs
// pass the direction filter (within 4 degrees of the rest at 200 px) but not
// the homography. Over crops of growing size the pairs left after the three
// filters come to exactly 9 (returned) and exactly 8 (nothing returned).
TEST(MarkerMatcherTest, NinePairsAfterTheFiltersAreTheLeast) {
  const cv::Mat textured = texturedImage();
  vlq::MarkerMatcher matcher;
  bool seen[2] = {false, false};
  for (int size = 100; size <= 200 && !(seen[0] && seen[1]); ++size) {
    cv::Mat a = textured(cv::Rect(0, 0, size, size)).clone();
    cv::Mat b = a.clone();
    const cv::Rect right(size / 2, 0, size - size / 2, size);
    warped(a(right).clone(), (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 8)).copyTo(b(right));
    Points p1, p2;
    matcher.match(a, b, p1, p2, 1);  // also makes the descriptor matcher used below
    size_t paired = 0;
    const Points kept = filteredPairs(matcher, a, b, paired);
    if (paired < 11 || (kept.size() != 8 && kept.size() != 9)) continue;
    SCOPED_TRACE(size);
    seen[kept.size() - 8] = true;
    if (kept.size() == 9) {
      EXPECT_EQ(p1, kept);
    } else {
      EXPECT_TRUE(p1.empty());
      EXPECT_TRUE(p2.empty());
    }
  }
  EXPECT_TRUE(seen[0]) << "no crop keeps 8 pairs";
  EXPECT_TRUE(seen[1]) << "no crop keeps 9 pairs";
}

TEST(MarkerMatcherTest, KltTracksAShiftAndAppends) {
  cv::Mat a = texturedImage();
  cv::Mat b = warped(a, (cv::Mat_<double>(2, 3) << 1, 0, 7, 0, 1, 3));
  vlq::MarkerMatcher matcher;
  Points p1{{1, 1}}, p2{{1, 1}};
  matcher.klt(a, b, p1, p2);
  ASSERT_GT(p1.size(), 20u);
  EXPECT_EQ(p1.size(), p2.size());
  EXPECT_EQ(p1[0], cv::Point2f(1, 1)) << "appends";
  int close = 0;
  for (size_t i = 1; i < p1.size(); ++i) {
    EXPECT_GT(p2[i].x, 0);
    EXPECT_LT(p2[i].x, 256);
    const cv::Point2f d = p2[i] - p1[i];
    // Corners near the border see reflected texture; most must move by (7, 3).
    if (std::abs(d.x - 7) < 0.5 && std::abs(d.y - 3) < 0.5) ++close;
  }
  EXPECT_GT(close, static_cast<int>(p1.size() * 8 / 10));
}

}  // namespace
