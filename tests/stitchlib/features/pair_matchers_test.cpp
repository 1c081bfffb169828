// The pairwise matchers: an image with itself pairs keypoints with
// themselves, a blank image pairs nothing, a shifted copy gives the shift,
// pairs accumulate over calls, the FREAK member gives the BRISK member's
// pairs, and each member's ratio test on hand-made descriptors (through a
// stand-in detector).

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "AutoCalib/FeatureMatchers.h"

namespace {

// Filled shapes of random colours: corners and blobs for every detector.
cv::Mat texture() {
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(90, 100, 110));
  cv::RNG rng(5);
  for (int k = 0; k < 80; ++k) {
    const cv::Point c(rng.uniform(0, image.cols), rng.uniform(0, image.rows));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    if (k % 2 == 0) {
      cv::rectangle(image, cv::Rect(c, cv::Size(rng.uniform(6, 40), rng.uniform(6, 40))), colour,
                    cv::FILLED);
    } else {
      cv::circle(image, c, rng.uniform(4, 20), colour, cv::FILLED);
    }
  }
  cv::GaussianBlur(image, image, cv::Size(3, 3), 0);
  return image;
}

const cv::Point2f kShift(7, 5);

cv::Mat shifted(const cv::Mat& image) {
  const cv::Matx23d move(1, 0, kShift.x, 0, 1, kShift.y);
  cv::Mat out;
  cv::warpAffine(image, out, move, image.size(), cv::INTER_NEAREST, cv::BORDER_REFLECT);
  return out;
}

using PairFn = int (*)(const cv::Mat&, const cv::Mat&, PointPairs&);

struct Member {
  const char* name;
  PairFn match;
  PairDetector kind;
};

const Member kMembers[] = {
    {"ORB", detectAndMatchORBFeatures, PairDetector::ORB},
    {"BRISK", detectAndMatchBRISKFeatures, PairDetector::BRISK},
    {"AKAZE", detectAndMatchAKAZEFeatures, PairDetector::AKAZE},
    {"FREAK", detectAndMatchFREAKFeatures, PairDetector::FREAK},
    {"SURF", detectAndMatchSURFFeatures, PairDetector::SURF},
    {"SIFT", detectAndMatchSIFTFeatures, PairDetector::SIFT},
};

TEST(PairMatchersTest, ImageWithItselfPairsIdenticalPointsAndCallsAccumulate) {
  const cv::Mat image = texture();
  const cv::Mat blank(image.size(), image.type(), cv::Scalar(60, 60, 60));
  for (const Member& m : kMembers) {
    SCOPED_TRACE(m.name);
    PointPairs pairs;
    // No keypoints on one side: no pairs.
    ASSERT_EQ(m.match(blank, image, pairs), 0);
    ASSERT_EQ(m.match(image, blank, pairs), 0);
    EXPECT_TRUE(pairs.empty());
    ASSERT_EQ(m.match(image, image, pairs), 0);
    const size_t n = pairs.size();
    ASSERT_GE(n, 20u);
    for (const auto& p : pairs) ASSERT_EQ(p.first, p.second);
    ASSERT_EQ(m.match(image, image, pairs), 0);
    ASSERT_EQ(pairs.size(), 2 * n);
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(pairs[k], pairs[n + k]) << k;
  }
}

TEST(PairMatchersTest, ShiftedCopyGivesTheShiftFromFirstToSecond) {
  const cv::Mat image = texture(), moved = shifted(image);
  for (const Member& m : kMembers) {
    SCOPED_TRACE(m.name);
    PointPairs pairs;
    ASSERT_EQ(m.match(image, moved, pairs), 0);
    ASSERT_GE(pairs.size(), 20u);
    size_t right = 0;
    for (const auto& p : pairs) right += cv::norm(p.second - p.first - kShift) < 1.5;
    EXPECT_GE(right * 10, pairs.size() * 9) << right << " of " << pairs.size();
  }
}

TEST(PairMatchersTest, FreakMemberGivesTheBriskMembersPairs) {
  const cv::Mat image = texture(), moved = shifted(image);
  PointPairs brisk, freak;
  detectAndMatchBRISKFeatures(image, moved, brisk);
  detectAndMatchFREAKFeatures(image, moved, freak);
  ASSERT_FALSE(brisk.empty());
  EXPECT_EQ(freak, brisk);
}

// Hands out fixed keypoints and descriptors: the first image's set, then the
// second's. Keypoint k of image i sits at (k, 100 i).
class FixedFeatures : public cv::Feature2D {
 public:
  FixedFeatures(cv::Mat first, cv::Mat second) : sets_{first, second} {}
  void detectAndCompute(cv::InputArray, cv::InputArray, std::vector<cv::KeyPoint>& keypoints,
                        cv::OutputArray descriptors, bool) override {
    const int image = calls_++ % 2;
    keypoints.clear();
    for (int k = 0; k < sets_[image].rows; ++k) {
      keypoints.emplace_back(cv::Point2f(static_cast<float>(k), 100.0f * image), 1.0f);
    }
    sets_[image].copyTo(descriptors);
  }

 private:
  cv::Mat sets_[2];
  int calls_ = 0;
};

// One descriptor at 0 in the first image; in the second the given ones
// (one value each): the nearest at `best`, the second nearest at 100.
TEST(PairMatchersTest, RatioTestOfEachMember) {
  struct Case {
    PairDetector kind;
    std::vector<float> second;
    bool paired;
  };
  const Case cases[] = {
      {PairDetector::ORB, {74, 100}, true},
      {PairDetector::ORB, {75, 100}, false},
      {PairDetector::BRISK, {74, 100}, true},
      {PairDetector::BRISK, {75, 100}, false},
      {PairDetector::AKAZE, {74, 100}, true},
      {PairDetector::AKAZE, {75, 100}, false},
      {PairDetector::FREAK, {74, 100}, true},
      {PairDetector::FREAK, {75, 100}, false},
      {PairDetector::SIFT, {100, 74}, true},
      {PairDetector::SIFT, {100, 75}, false},
      {PairDetector::SURF, {69, 100}, true},
      {PairDetector::SURF, {71, 100}, false},
      {PairDetector::SURF, {74, 100}, false},
      // A lone neighbour passes without comparison.
      {PairDetector::SURF, {500}, true},
      {PairDetector::ORB, {500}, true},
  };
  const cv::Mat blank(8, 8, CV_8UC1, cv::Scalar(0));
  for (const Case& c : cases) {
    const Member& member = kMembers[static_cast<int>(c.kind)];
    SCOPED_TRACE(std::string(member.name) + " " + cv::format("%g", c.second[0]));
    PairMatcher matcher = pairMatcher(c.kind);
    matcher.detector =
        cv::makePtr<FixedFeatures>(cv::Mat(1, 1, CV_32F, cv::Scalar(0)), cv::Mat(c.second, true));
    PointPairs pairs;
    ASSERT_EQ(matchImagePair(matcher, blank, blank, pairs), 0);
    if (!c.paired) {
      EXPECT_TRUE(pairs.empty());
      continue;
    }
    const int nearest = c.second.size() > 1 && c.second[1] < c.second[0] ? 1 : 0;
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, cv::Point2f(0, 0));
    EXPECT_EQ(pairs[0].second, cv::Point2f(static_cast<float>(nearest), 100));
  }
}

// Mutual best only: two first-image descriptors both nearest to the same
// one; only its own nearest is paired.
TEST(PairMatchersTest, OnlyMutualBestMatchesArePaired) {
  PairMatcher matcher = pairMatcher(PairDetector::BRISK);
  matcher.detector = cv::makePtr<FixedFeatures>(cv::Mat(std::vector<float>{0, 10}, true),
                                                cv::Mat(std::vector<float>{1, 200}, true));
  PointPairs pairs;
  const cv::Mat blank(8, 8, CV_8UC1, cv::Scalar(0));
  matchImagePair(matcher, blank, blank, pairs);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], std::make_pair(cv::Point2f(0, 0), cv::Point2f(0, 100)));
}

}  // namespace
