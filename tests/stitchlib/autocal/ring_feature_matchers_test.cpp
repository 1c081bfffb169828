// The multi-image BRISK and AKAZE matchers on the rig fixture's first
// unfolded views: matches only between images at most two apart on the
// ring, recorded in the lower image's list, mostly right under the true rig;
// keypoints keep their detector's margin from the black surround.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "AutoCalib/FeatureMatchers.h"
#include "AutoCalibRun.h"

namespace {

using autocal_test::ringDistance;

using RingMatcher = int (*)(const std::vector<cv::Mat>&, std::vector<std::vector<cv::KeyPoint>>&,
                            std::vector<std::vector<cv::DMatch>>&, float);

struct RingCase {
  const char* name;
  RingMatcher match;
  int margin;  // half the mask's erosion element
};

// No black pixel within the margin around a keypoint (its pixel as the
// mask filter rounds it).
bool keepsMargin(const cv::Mat& view, const cv::KeyPoint& k, int margin) {
  cv::Mat grey;
  cv::cvtColor(view, grey, cv::COLOR_RGB2GRAY);
  const cv::Point at(static_cast<int>(k.pt.x + 0.5f), static_cast<int>(k.pt.y + 0.5f));
  const cv::Rect square = cv::Rect(at.x - margin, at.y - margin, 2 * margin + 1, 2 * margin + 1) &
                          cv::Rect(0, 0, grey.cols, grey.rows);
  return cv::countNonZero(grey(square)) == square.area();
}

TEST(RingFeatureMatchersTest, MatchOnlyRingNeighboursOnTheUnfoldedViews) {
  const autocal_test::NominalViews nominal = autocal_test::firstViews(7);
  const autocal_test::TrueRig truth(autocal_test::renderedRig(7).rig.truth);
  for (const RingCase& c : {RingCase{"BRISK", detectAndMatchBRISKFeatures, 6},
                            RingCase{"AKAZE", detectAndMatchAKAZEFeatures, 5}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<cv::KeyPoint>> keypoints(9);                           // replaced
    std::vector<std::vector<cv::DMatch>> matches(2, {cv::DMatch(0, 0, 1, 0.0f)});  // kept
    ASSERT_EQ(c.match(nominal.views, keypoints, matches, 0.3f), 0);
    ASSERT_EQ(keypoints.size(), 6u);
    ASSERT_EQ(matches.size(), 6u);
    EXPECT_EQ(matches[1].front().imgIdx, 1);
    matches[0].erase(matches[0].begin());
    matches[1].erase(matches[1].begin());

    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      ASSERT_GT(keypoints[i].size(), 100u);
      int far = 0;
      for (const cv::KeyPoint& k : keypoints[i]) far += !keepsMargin(nominal.views[i], k, c.margin);
      EXPECT_EQ(far, 0);
      int found[6] = {0, 0, 0, 0, 0, 0}, right[6] = {0, 0, 0, 0, 0, 0};
      for (const cv::DMatch& m : matches[i]) {
        ASSERT_GT(m.imgIdx, i);
        ASSERT_LE(ringDistance(i, m.imgIdx), 2);
        ASSERT_LT(m.queryIdx, static_cast<int>(keypoints[i].size()));
        ASSERT_LT(m.trainIdx, static_cast<int>(keypoints[m.imgIdx].size()));
        ++found[m.imgIdx];
        right[m.imgIdx] +=
            truth.degreesApart(i, nominal.pixelOf(i, keypoints[i][m.queryIdx]), m.imgIdx,
                               nominal.pixelOf(m.imgIdx, keypoints[m.imgIdx][m.trainIdx])) < 0.5;
      }
      for (int j = i + 1; j < 6; ++j) {
        if (ringDistance(i, j) != 1) continue;
        // Ring neighbours share most of the view.
        EXPECT_GE(right[j], 100) << "with " << j;
        EXPECT_GE(right[j] * 10, found[j] * 9) << "with " << j;
      }
    }
  }
}

}  // namespace
