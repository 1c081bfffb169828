// Rotation-only RANSAC over OpenGV: a known rotation among outliers, the
// minimum pair count, the angular threshold, the three ways of handing back
// inliers, and repeatable draws from an injected seed.

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <random>
#include <vector>

#include "AutoCalib/RotationOnlyRansic.h"

namespace {

constexpr double kThreshold = 0.008;
constexpr int kIterations = 2100;

cv::Point3f unitRandom(std::mt19937& rng) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  cv::Point3f p(g(rng), g(rng), g(rng));
  return p / cv::norm(p);
}

cv::Point3f turned(const cv::Matx33d& R, const cv::Point3f& p) {
  const cv::Vec3d v = R * cv::Vec3d(p.x, p.y, p.z);
  return cv::Point3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

cv::Matx33d rotation(const cv::Vec3d& vec) {
  cv::Matx33d R;
  cv::Rodrigues(vec, R);
  return R;
}

// n pairs with B = Q A, then `outliers` pairs at least 30 degrees off it
// (a random pair could fall within the threshold by chance).
struct Pairs {
  std::vector<cv::Point3f> A, B;
};
Pairs makePairs(const cv::Matx33d& Q, int n, int outliers, unsigned seed) {
  std::mt19937 rng(seed);
  Pairs p;
  for (int k = 0; k < n; ++k) {
    p.A.push_back(unitRandom(rng));
    p.B.push_back(turned(Q, p.A.back()));
  }
  std::uniform_real_distribution<double> angle(CV_PI / 6, CV_PI);
  for (int k = 0; k < outliers; ++k) {
    p.A.push_back(unitRandom(rng));
    // About an axis across the ray, so it moves by the full angle.
    const cv::Point3f across = p.A.back().cross(unitRandom(rng));
    const cv::Vec3d axis = cv::normalize(cv::Vec3d(across.x, across.y, across.z));
    const cv::Matx33d wrong = rotation(axis * angle(rng));
    p.B.push_back(turned(Q * wrong, p.A.back()));
  }
  return p;
}

const cv::Vec3d kAxis = cv::normalize(cv::Vec3d(1, 2, -0.5));

TEST(RotationOnlyRansacTest, FindsTheRotationAmongOutliers) {
  const cv::Matx33d Q = rotation(kAxis * (CV_PI / 6));
  Pairs p = makePairs(Q, 60, 15, 5);
  std::vector<int> inliers = {42};
  cv::Mat vec;
  ASSERT_EQ(RotationOnlyRansic(p.A, p.B, inliers, vec, kThreshold, kIterations), 60);
  ASSERT_EQ(inliers.size(), 60u);
  for (int k = 0; k < 60; ++k) EXPECT_EQ(inliers[k], k);
  ASSERT_EQ(vec.type(), CV_32F);
  ASSERT_EQ(vec.total(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(vec.at<float>(k), -kAxis[k] * CV_PI / 6, 1e-4);
}

TEST(RotationOnlyRansacTest, MaskAndFilteringFormsAgreeWithTheIndexForm) {
  const cv::Matx33d Q = rotation(kAxis * 0.3);
  Pairs p = makePairs(Q, 30, 10, 8);
  // Outliers first and last, so the filtering keeps order visibly.
  std::rotate(p.A.begin(), p.A.begin() + 35, p.A.end());
  std::rotate(p.B.begin(), p.B.begin() + 35, p.B.end());

  std::vector<int> inliers;
  cv::Mat byIndex;
  ASSERT_EQ(RotationOnlyRansic(p.A, p.B, inliers, byIndex, kThreshold, kIterations, [] { return 3u; }),
            30);

  std::vector<uint8_t> mask;
  cv::Mat byMask;
  ASSERT_EQ(RotationOnlyRansic(p.A, p.B, mask, byMask, kThreshold, kIterations, [] { return 3u; }),
            30);
  ASSERT_EQ(mask.size(), p.A.size());
  std::vector<int> fromMask;
  for (size_t k = 0; k < mask.size(); ++k) {
    EXPECT_TRUE(mask[k] == 0 || mask[k] == 255);
    if (mask[k] == 255) fromMask.push_back(static_cast<int>(k));
  }
  EXPECT_EQ(fromMask, inliers);

  std::vector<cv::Point3f> A = p.A, B = p.B;
  cv::Mat byFilter;
  ASSERT_EQ(RotationOnlyRansic(A, B, byFilter, kThreshold, kIterations, [] { return 3u; }), 0);
  ASSERT_EQ(A.size(), 30u);
  ASSERT_EQ(B.size(), 30u);
  for (size_t k = 0; k < inliers.size(); ++k) {
    EXPECT_EQ(A[k], p.A[inliers[k]]);
    EXPECT_EQ(B[k], p.B[inliers[k]]);
  }
  EXPECT_LT(cv::norm(byIndex, byMask, cv::NORM_INF), 1e-6);
  EXPECT_LT(cv::norm(byIndex, byFilter, cv::NORM_INF), 1e-6);
}

TEST(RotationOnlyRansacTest, FewerThanNinePairsTouchNothing) {
  Pairs p = makePairs(cv::Matx33d::eye(), 8, 0, 2);
  std::vector<int> inliers = {7, 7};
  cv::Mat vec = (cv::Mat_<float>(3, 1) << 9, 9, 9);
  EXPECT_EQ(RotationOnlyRansic(p.A, p.B, inliers, vec, kThreshold, kIterations), 0);
  EXPECT_EQ(inliers, std::vector<int>({7, 7}));
  EXPECT_EQ(vec.at<float>(0), 9.0f);
  std::vector<uint8_t> mask;
  EXPECT_EQ(RotationOnlyRansic(p.A, p.B, mask, vec, kThreshold, kIterations), 0);
  EXPECT_TRUE(mask.empty());

  // Nine identical pairs run: everything is an inlier of the identity.
  Pairs nine = makePairs(cv::Matx33d::eye(), 9, 0, 2);
  EXPECT_EQ(RotationOnlyRansic(nine.A, nine.B, inliers, vec, kThreshold, kIterations), 9);
  EXPECT_LT(cv::norm(vec, cv::NORM_INF), 1e-5);

  std::vector<cv::Point3f> one(1, cv::Point3f(0, 0, 1));
  std::vector<cv::Point3f> other = one;
  EXPECT_EQ(RotationOnlyRansic(one, other, vec, kThreshold, kIterations), -1);
  EXPECT_EQ(one.size(), 1u);
}

// 0.008 is 1 - cos(7.25 deg): a pair 7 degrees off counts, 7.5 does not.
// With this many exact pairs RANSAC stops after its second draw; the seed
// keeps both draws away from the two test pairs.
TEST(RotationOnlyRansacTest, ThresholdIsAboutSevenAndAQuarterDegrees) {
  Pairs p = makePairs(cv::Matx33d::eye(), 200, 0, 4);
  const cv::Point3f a(0.0f, 0.0f, 1.0f);
  const auto off = [&](double degrees) {
    return turned(rotation(cv::Vec3d(degrees * CV_PI / 180, 0, 0)), a);
  };
  p.A.push_back(a);
  p.B.push_back(off(7.0));
  p.A.push_back(a);
  p.B.push_back(off(7.5));
  std::vector<int> inliers;
  cv::Mat vec;
  ASSERT_EQ(RotationOnlyRansic(p.A, p.B, inliers, vec, kThreshold, kIterations, [] { return 1u; }),
            201);
  EXPECT_LT(cv::norm(vec, cv::NORM_INF), 1e-5);
  EXPECT_EQ(inliers.back(), 200);
}

TEST(RotationOnlyRansacTest, SameSeedSameResultOtherSeedsDrawOtherwise) {
  // Noisy inliers: every sample gives a slightly different model.
  const cv::Matx33d Q = rotation(kAxis * 0.2);
  Pairs p = makePairs(Q, 30, 20, 9);
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> noise(-0.03, 0.03);
  for (int k = 0; k < 30; ++k) {
    p.B[k] = turned(rotation(cv::Vec3d(noise(rng), noise(rng), noise(rng))), p.B[k]);
  }
  const auto run = [&](unsigned value, std::vector<int>& inliers, cv::Mat& vec) {
    return RotationOnlyRansic(p.A, p.B, inliers, vec, kThreshold, kIterations,
                              [value] { return value; });
  };
  std::vector<int> first, second;
  cv::Mat v1, v2;
  const int n1 = run(12345u, first, v1);
  const int n2 = run(12345u, second, v2);
  EXPECT_GE(n1, 20);
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(first, second);
  EXPECT_EQ(cv::norm(v1, v2, cv::NORM_INF), 0.0);

  int differing = 0;
  for (unsigned value = 1; value <= 5; ++value) {
    std::vector<int> inliers;
    cv::Mat vec;
    run(value, inliers, vec);
    if (cv::norm(vec, v1, cv::NORM_INF) > 0.0) ++differing;
  }
  EXPECT_GT(differing, 0);
}

}  // namespace
