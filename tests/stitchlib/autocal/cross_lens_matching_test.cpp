// Cross-lens matching: the matcher on the rig's unfolded views finds matches
// that the true rig confirms; the ratio and mutual tests, the ring's pairs,
// the pair verification (drop, keep whole, keep 25, which rejections fail
// the run), the stratified inlier sampling, the second-view index shift, the
// unfolded view's map and the quarter turn, on hand-made data.

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "AutoCalibRun.h"

namespace {

using autocal_test::ringDistance;

using autocal_test::firstViews;
using autocal_test::NominalViews;

TEST(RigMatcherTest, MatchesBetweenUnfoldedViewsAgreeWithTheTrueRig) {
  for (int version : {7, 6}) {
    SCOPED_TRACE(version);
    const NominalViews nominal = firstViews(version);
    std::vector<std::vector<cv::KeyPoint>> keypoints;
    std::vector<std::vector<cv::DMatch>> matches;
    EXPECT_EQ(detectAndMatchSURFFeatures(nominal.views, keypoints, matches, 0.3f), 0);
    ASSERT_EQ(keypoints.size(), 6u);
    ASSERT_EQ(matches.size(), 6u);

    // A keypoint's fisheye pixel under the nominal model, then its rig
    // direction under the true one.
    const autocal_test::TrueRig truth(autocal_test::renderedRig(version).rig.truth);
    const auto pixelOf = [&](int lens, const cv::KeyPoint& k) { return nominal.pixelOf(lens, k); };
    for (int i = 0; i < 6; ++i) {
      EXPECT_GT(keypoints[i].size(), 1000u) << i;
      int found[6] = {0, 0, 0, 0, 0, 0}, right[6] = {0, 0, 0, 0, 0, 0};
      for (const cv::DMatch& m : matches[i]) {
        ASSERT_GT(m.imgIdx, i);
        ASSERT_LE(ringDistance(i, m.imgIdx), 2);
        ++found[m.imgIdx];
        const double apart = truth.degreesApart(i, pixelOf(i, keypoints[i][m.queryIdx]), m.imgIdx,
                                                pixelOf(m.imgIdx, keypoints[m.imgIdx][m.trainIdx]));
        right[m.imgIdx] += apart < 0.5;
      }
      for (int j = i + 1; j < 6; ++j) {
        SCOPED_TRACE(std::to_string(i) + "-" + std::to_string(j));
        if (ringDistance(i, j) > 2) continue;
        EXPECT_GE(right[j], ringDistance(i, j) == 1 ? 300 : 100);
        EXPECT_GE(right[j] * 10, found[j] * 8);
      }
    }
  }
}

// Rays of a hand-made rig: lens i turned 60 i degrees about x and a little
// more; every match looks along one random direction from both lenses
// unless it is an outlier.
class RayRig {
 public:
  explicit RayRig(unsigned seed) : rays(6), matches(6), rng(seed) {
    std::uniform_real_distribution<double> wobble(-0.05, 0.05);
    for (int i = 0; i < 6; ++i) {
      cv::Matx33d R;
      cv::Rodrigues(cv::Vec3d(i * CV_PI / 3 + wobble(rng), wobble(rng), wobble(rng)), R);
      poses.push_back(R);
    }
  }
  void add(int i, int j, int count, bool outliers = false) {
    for (int k = 0; k < count; ++k) {
      const cv::Vec3d d = direction();
      const cv::Vec3d a = poses[i] * d;
      const cv::Vec3d b = poses[j] * (outliers ? direction() : d);
      matches[i].emplace_back(static_cast<int>(rays[i].size()), static_cast<int>(rays[j].size()), j,
                              0.0f);
      rays[i].emplace_back(a[0], a[1], a[2]);
      rays[j].emplace_back(b[0], b[1], b[2]);
      if (outliers) wrong.insert(&rays[i].back() - rays[i].data() + 1000 * i);
    }
  }
  // Every ring neighbour pair but `skip` with `count` matches.
  void addRing(int count, int skipI, int skipJ) {
    for (int i = 0; i < 6; ++i) {
      const int j = (i + 1) % 6;
      const int lo = std::min(i, j), hi = std::max(i, j);
      if (lo != skipI || hi != skipJ) add(lo, hi, count);
    }
  }
  int kept(int i, int j, bool* anyWrong = nullptr) const {
    int n = 0;
    for (const cv::DMatch& m : matches[i]) {
      if (m.imgIdx != j) continue;
      ++n;
      if (anyWrong && wrong.count(m.queryIdx + 1000 * i)) *anyWrong = true;
    }
    return n;
  }
  cv::Vec3d pairRotation(int j) const {
    cv::Vec3d out;
    cv::Rodrigues(cv::Mat(poses[j - 1] * poses[j].t()), out);
    return out;
  }

  std::vector<std::vector<cv::Point3f>> rays;
  std::vector<std::vector<cv::DMatch>> matches;
  std::vector<cv::Matx33d> poses;

 private:
  cv::Vec3d direction() {
    std::normal_distribution<double> gauss;
    return cv::normalize(cv::Vec3d(gauss(rng), gauss(rng), gauss(rng)));
  }
  std::mt19937 rng;
  std::set<long> wrong;
};

TEST(PairVerificationTest, InlierCountsDecideWhatIsKeptAndWhetherTheRunFails) {
  struct Case {
    const char* name;
    int i, j, count, outliers;
    bool strict;
    int kept;
    bool ok;
    const char* log;
  };
  const Case cases[] = {
      {"neighbours with 9", 0, 1, 9, 0, false, 0, false, "image: 0 and image:1 is not matched."},
      {"ring closure with 9", 0, 5, 9, 0, false, 0, false, "image: 0 and image:5 is not matched."},
      {"neighbours 2-3 with 9", 2, 3, 9, 0, false, 0, false,
       "image: 2 and image:3 is not matched."},
      {"two apart with 9", 1, 3, 9, 0, false, 0, true, nullptr},
      {"10 kept whole", 2, 3, 10, 0, false, 10, true, nullptr},
      {"25 kept whole", 1, 3, 25, 0, false, 25, true, nullptr},
      {"40 and outliers to 25", 0, 1, 40, 12, false, 25, true, nullptr},
      {"strict: both views", 0, 1, 40, 0, true, 25, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RayRig rig(17);
    rig.addRing(12, c.i, c.j);
    rig.add(c.i, c.j, c.count);
    rig.add(c.i, c.j, c.outliers, true);
    vlq::rand random(3);
    unsigned next = 11;
    const RansacSeedSource seed = [&next] { return next++; };
    std::vector<cv::Mat> rotations;
    ::testing::internal::CaptureStderr();
    const bool ok = verifyLensPairs(rig.rays, rig.matches, c.strict, random, seed, rotations);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    if (c.log) {
      EXPECT_NE(err.find(c.log), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("not matched"), std::string::npos) << err;
    }
    bool anyWrong = false;
    EXPECT_EQ(rig.kept(c.i, c.j, &anyWrong), c.kept);
    EXPECT_FALSE(anyWrong);
    for (int i = 0; i < 6; ++i) {
      const int lo = std::min(i, (i + 1) % 6), hi = std::max(i, (i + 1) % 6);
      if (lo != c.i || hi != c.j) EXPECT_EQ(rig.kept(lo, hi), 12) << lo << "-" << hi;
    }
    // Accepted neighbour pairs give the turn from lens j into lens j - 1.
    ASSERT_EQ(rotations.size(), 6u);
    EXPECT_EQ(cv::norm(rotations[0]), 0.0);
    for (int j = 1; j < 6; ++j) {
      if (j == c.j && c.i == j - 1 && c.kept == 0) continue;
      ASSERT_FALSE(rotations[j].empty()) << j;
      const cv::Vec3d expected = rig.pairRotation(j);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(rotations[j].at<float>(k), expected[k], 1e-4) << j;
    }
  }
}

TEST(PairVerificationTest, StratifiedSamplingSpreadsOverXAndCopesWithOneX) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
  std::vector<cv::Point3f> rays;
  std::vector<int> inliers;
  for (int k = 0; k < 90; ++k) {
    rays.emplace_back(spread(rng), 0.5f, 0.5f);
    if (k % 10 != 0) inliers.push_back(k);  // 81 inliers
  }
  vlq::rand random(8), again(8);
  const std::vector<int> picked = sampleInliers(inliers, rays, random, 25);
  EXPECT_EQ(picked, sampleInliers(inliers, rays, again, 25));
  ASSERT_EQ(picked.size(), 25u);
  EXPECT_EQ(std::set<int>(picked.begin(), picked.end()).size(), 25u);
  // Bins of a ninth of the range are taken in turn: the middle seven slices
  // (bins of their own) give three or four picks each.
  float lo = 2, hi = -2;
  for (int k : inliers) {
    lo = std::min(lo, rays[k].x);
    hi = std::max(hi, rays[k].x);
  }
  int perSlice[10] = {0};
  for (int k : picked) {
    EXPECT_NE(k % 10, 0) << "not an inlier";
    ++perSlice[std::min(9, static_cast<int>((rays[k].x - lo) / ((hi - lo) / 9)))];
  }
  for (int slice = 2; slice < 8; ++slice) EXPECT_GE(perSlice[slice], 3) << slice;

  // One x for all: a single bin, still 25 distinct inliers.
  for (cv::Point3f& r : rays) r.x = -0.25f;
  const std::vector<int> flat = sampleInliers(inliers, rays, random, 25);
  EXPECT_EQ(std::set<int>(flat.begin(), flat.end()).size(), 25u);
}

TEST(MatchListTest, SecondViewIndicesShiftAndPairsReadThroughReferences) {
  std::vector<std::vector<cv::DMatch>> first(6), second(6), merged;
  first[2].emplace_back(1, 2, 4, 0.5f);
  second[2].emplace_back(0, 3, 4, 0.25f);
  const std::vector<int> counts = {5, 6, 7, 8, 9, 10};
  mergeViewMatches(first, second, counts, merged);
  ASSERT_EQ(merged[2].size(), 2u);
  EXPECT_EQ(merged[2][0].queryIdx, 1);
  EXPECT_EQ(merged[2][0].trainIdx, 2);
  EXPECT_EQ(merged[2][1].queryIdx, 7);
  EXPECT_EQ(merged[2][1].trainIdx, 9 + 3);
  EXPECT_EQ(merged[2][1].imgIdx, 4);
  EXPECT_EQ(merged[2][1].distance, 0.25f);

  // Lens 1's rays, lens 3's rays, three matches of the pair and one of another.
  std::vector<std::vector<cv::Point3f>> rays(6);
  rays[1] = {{-0.5f, 0, 1}, {0.5f, 0, 1}, {0, 0, 1}};
  rays[3] = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  std::vector<std::vector<cv::DMatch>> matches(6);
  matches[1] = {cv::DMatch(0, 2, 3, 0), cv::DMatch(1, 1, 3, 0), cv::DMatch(2, 0, 3, 0),
                cv::DMatch(0, 0, 2, 0)};
  std::vector<cv::DMatch*> refs;
  std::vector<cv::Point3f> a, b;
  getMatchPairs(rays, matches, 1, 3, refs, a, b, true);
  getMatchPairs(rays, matches, 1, 3, refs, a, b, false);  // refs are appended, rays replaced
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0], &matches[1][0]);
  EXPECT_EQ(refs[1], &matches[1][1]);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], rays[1][1]);
  EXPECT_EQ(b[0], rays[3][1]);
  getMatchPairs(rays, matches, 1, 3, refs, a, b);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(b[0], rays[3][2]);
  refs[2]->imgIdx = -1;
  EXPECT_EQ(matches[1][2].imgIdx, -1);
}

cv::Mat descriptorRow(float x, float y) {
  cv::Mat row = cv::Mat::zeros(1, 128, CV_32F);
  row.at<float>(0) = x;
  row.at<float>(1) = y;
  return row;
}

TEST(DescriptorMatchTest, RatioAndMutualTests) {
  struct Case {
    const char* name;
    std::vector<cv::Mat> a;  // rows of image 0
    std::vector<cv::Mat> b;  // rows of image 1
    int query;               // row of image 0 matched to row 0 of image 1, or -1
  };
  const Case cases[] = {
      {"best at 0.69 of the second",
       {descriptorRow(0, 0)},
       {descriptorRow(0.69f, 0), descriptorRow(0, 1)},
       0},
      {"best at 0.71 of the second",
       {descriptorRow(0, 0)},
       {descriptorRow(0.71f, 0), descriptorRow(0, 1)},
       -1},
      {"a single neighbour", {descriptorRow(0, 0)}, {descriptorRow(5, 5)}, 0},
      // Row 0's best is row 0 of image 1, whose own best is row 1.
      {"mutual best only",
       {descriptorRow(0, 0), descriptorRow(0.7f, 0.1f)},
       {descriptorRow(0.69f, 0), descriptorRow(0, 1)},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat a, b;
    cv::vconcat(c.a, a);
    cv::vconcat(c.b, b);
    std::vector<std::vector<cv::DMatch>> matches(2);
    matches[0].emplace_back(9, 9, 1, 0.0f);  // lists already there keep their entries
    matchRingDescriptors({a, b}, matches, 0.3f);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_TRUE(matches[1].empty());
    ASSERT_EQ(matches[0].size(), c.query >= 0 ? 2u : 1u);
    if (c.query >= 0) {
      EXPECT_EQ(matches[0][1].queryIdx, c.query);
      EXPECT_EQ(matches[0][1].trainIdx, 0);
      EXPECT_EQ(matches[0][1].imgIdx, 1);
      EXPECT_FLOAT_EQ(matches[0][1].distance, static_cast<float>(cv::norm(c.a[c.query], c.b[0])));
    }
  }
}

TEST(DescriptorMatchTest, OnlyImagesAtMostTwoApartOnTheRingAreMatched) {
  std::vector<cv::Mat> descriptors(6, descriptorRow(1, 2));
  descriptors[4] = cv::Mat();  // a view without keypoints is skipped
  std::vector<std::vector<cv::DMatch>> matches;
  matchRingDescriptors(descriptors, matches, 0.3f);
  ASSERT_EQ(matches.size(), 6u);
  std::set<std::pair<int, int>> pairs;
  for (int u = 0; u < 6; ++u) {
    for (const cv::DMatch& m : matches[u]) pairs.emplace(u, m.imgIdx);
  }
  const std::set<std::pair<int, int>> expected = {{0, 1}, {0, 2}, {0, 5}, {1, 2},
                                                  {1, 3}, {1, 5}, {2, 3}, {3, 5}};
  EXPECT_EQ(pairs, expected);
}

TEST(UnfoldedViewTest, CornersHaveNoRayAndTheQuarterTurnsFaceAlongX) {
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> angle(-2.0f, 2.0f);
  cv::Mat R;
  cv::Rodrigues(cv::Vec3f(angle(rng), angle(rng), angle(rng)), R);
  const cv::Matx33f turn(R);
  for (bool negative : {true, false}) {
    SCOPED_TRACE(negative);
    cv::Mat M = R.clone();
    Rot90_y(M, negative);
    const cv::Vec3f axis = cv::Matx33f(M) * cv::Vec3f(0, 0, 1);
    const cv::Vec3f expected = turn * cv::Vec3f(negative ? -1.0f : 1.0f, 0, 0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(axis[k], expected[k], 1e-6);
  }

  // A lens looking along z; the view looks along -x, 90 degrees off its axis.
  FisheyeCamera<float> lens(12, 7, 300.0f, 320.0f, 240.0f);
  const EquidistFisheyeCamera<float> view = unfoldedViewCamera();
  cv::Mat M = cv::Mat::eye(3, 3, CV_32F);
  Rot90_y(M, true);
  cv::Mat map;
  BuildUnfoldTopMap(map, lens, view, M);
  ASSERT_EQ(map.size(), cv::Size(503, 503));
  ASSERT_EQ(map.type(), CV_32FC2);
  for (const cv::Point corner :
       {cv::Point(0, 0), cv::Point(502, 0), cv::Point(0, 502), cv::Point(502, 502)}) {
    EXPECT_EQ(map.at<cv::Vec2f>(corner), cv::Vec2f(-1, -1)) << corner;
  }
  // The view's centre is the lens's -x direction; its columns run towards
  // the lens axis, so the left edge lies beyond the lens's 100 degrees.
  cv::Point2f centre;
  lens.projection(cv::Point3f(-1, 0, 0), centre);
  const cv::Vec2f middle = map.at<cv::Vec2f>(251, 251);
  EXPECT_NEAR(middle[0], centre.x, 2.0);
  EXPECT_NEAR(middle[1], centre.y, 2.0);
  EXPECT_EQ(map.at<cv::Vec2f>(251, 30), cv::Vec2f(-1, -1));
  EXPECT_NE(map.at<cv::Vec2f>(251, 480), cv::Vec2f(-1, -1));

  // The remapped view is black where the map has no pixel.
  const cv::Mat white(480, 640, CV_8UC3, cv::Scalar::all(255));
  cv::Mat unfolded;
  cv::remap(white, unfolded, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  EXPECT_EQ(unfolded.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(unfolded.at<cv::Vec3b>(251, 30), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(unfolded.at<cv::Vec3b>(251, 251), cv::Vec3b(255, 255, 255));
}

}  // namespace

namespace {

// The band map: 2e rows by 2 pi s columns; its middle row holds the rays of
// the plane z = 0, 90 degrees off the lens axis, so they land on one circle.
TEST(UnfoldedViewTest, SurroundBandCentresOnThePlaneAcrossTheLensAxis) {
  const FisheyeCamera<float> lens(12, 7, 300.0f, 320.0f, 240.0f);
  const EquirectCamera<float> band(40.0f);
  const cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  cv::Mat map;
  BuildSurroundMap(map, lens, band, R, 0.3f);
  const int half = 6;  // 0.5 * 0.3 * 40
  ASSERT_EQ(map.size(), cv::Size(251, 2 * half));
  ASSERT_EQ(map.type(), CV_32FC2);
  cv::Point2f onCircle;
  lens.projection(cv::Point3f(1, 0, 0), onCircle);
  const double ring = std::hypot(onCircle.x - 320.0, onCircle.y - 240.0);
  for (int x = 0; x < map.cols; x += 25) {
    const cv::Vec2f p = map.at<cv::Vec2f>(half, x);
    // Row `half` is y = 0, within a pixel of 90 degrees off the axis.
    EXPECT_NEAR(std::hypot(p[0] - 320.0, p[1] - 240.0), ring, 3.0) << x;
  }
  // The first row looks about 9 degrees past the plane (inside the lens's
  // 100), the last one about 7 degrees short of it.
  const cv::Vec2f top = map.at<cv::Vec2f>(0, 60), bottom = map.at<cv::Vec2f>(2 * half - 1, 60);
  ASSERT_NE(top, cv::Vec2f(-1, -1));
  EXPECT_GT(std::hypot(top[0] - 320.0, top[1] - 240.0), ring + 10);
  EXPECT_LT(std::hypot(bottom[0] - 320.0, bottom[1] - 240.0), ring - 10);
}

}  // namespace
