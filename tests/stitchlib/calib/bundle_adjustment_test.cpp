// The multi-lens bundle adjustment on the rig fixture's exact matches: from
// the nominal ring with circles off, it finds the true rotations and circles;
// matches without rays are left out; record lists of the wrong length throw.

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "AutoCalib/CameraParamsText.h"
#include "AutoCalib/optimizer/ba_optimizer.h"
#include "AutoCalib/optimizer/ba_problem.h"
#include "RigFixture.h"

namespace {

using halvo_test::RigMatches;

struct Records {
  std::vector<tagFisheyeIntrincParams<float>> lenses;
  std::vector<tagExtrincParams<float>> poses;
  std::vector<cv::Size> sizes;
};

// The nominal ring's poses with the true circles moved 5 px (centre and
// radius), translations set so that their staying put shows.
Records startRecords(const halvo_test::Rig& rig) {
  Records start, truth;
  fromString(rig.nominal, start.lenses, start.poses, start.sizes);
  fromString(rig.truth, truth.lenses, truth.poses, truth.sizes);
  for (size_t i = 0; i < start.lenses.size(); ++i) {
    const float sign = i % 2 == 0 ? 1.0f : -1.0f;
    start.lenses[i].cx = truth.lenses[i].cx + 5.0f * sign;
    start.lenses[i].cy = truth.lenses[i].cy - 5.0f * sign;
    start.lenses[i].radius = truth.lenses[i].radius + 5.0f;
    for (float& t : start.poses[i].translation) t = 1.5f;
  }
  return start;
}

std::string offsetOf(const Records& r) {
  std::string out = "6_";
  for (size_t i = 0; i < r.lenses.size(); ++i) toString(out, r.lenses[i], r.poses[i], r.sizes[i]);
  return out + std::to_string(r.lenses[0].version);
}

void expectRecovered(const Records& result, const Records& start, const std::string& truth) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(result.poses[0].axisAngle[k], 0.0f, 1e-6);
  const std::string found = offsetOf(result);
  SCOPED_TRACE(found);
  const auto differences = halvo_test::compareOffsets(found, truth);
  ASSERT_EQ(differences.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(differences[i].degrees(), 0.01);
    EXPECT_LT(std::abs(differences[i].centre.x), 0.1);
    EXPECT_LT(std::abs(differences[i].centre.y), 0.1);
    EXPECT_LT(std::abs(differences[i].radius), 0.1);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(result.lenses[i].coeffs[k], start.lenses[0].coeffs[k]);
    for (float t : result.poses[i].translation) EXPECT_EQ(t, 1.5f);
  }
}

class BundleAdjustmentTest : public ::testing::TestWithParam<int> {};

TEST_P(BundleAdjustmentTest, RecoversRotationsAndCirclesFromTheNominalRing) {
  const halvo_test::Rig rig = halvo_test::makeRig(21, GetParam());
  const RigMatches matches = halvo_test::exactMatches(rig.truth, 22);
  ASSERT_EQ(matches.count(), 12 * 25);
  const Records start = startRecords(rig);
  Records result = start;
  ASSERT_EQ(MultiFisheyeBAOptimize_with_SphereReproj(result.lenses, result.poses, matches.points,
                                                     matches.matches),
            0);
  expectRecovered(result, start, rig.truth);
}

// A point outside its circle has no ray; the match is left out and the rest
// still solve.
TEST_P(BundleAdjustmentTest, MatchWithAPointOutsideItsCircleIsLeftOut) {
  const halvo_test::Rig rig = halvo_test::makeRig(23, GetParam());
  RigMatches matches = halvo_test::exactMatches(rig.truth, 24);
  const Records start = startRecords(rig);
  const float reach = (start.lenses[0].radius + 20.0f) * 0.7071f;
  matches.points[0].emplace_back(start.lenses[0].cx + reach, start.lenses[0].cy + reach);
  matches.matches[0].emplace_back(static_cast<int>(matches.points[0].size()) - 1, 0, 1, 0.0f);
  Records result = start;
  ::testing::internal::CaptureStderr();
  const int status = MultiFisheyeBAOptimize_with_SphereReproj(result.lenses, result.poses,
                                                              matches.points, matches.matches);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, 0);
  EXPECT_NE(log.find("] 1 matches left out"), std::string::npos) << log;
  expectRecovered(result, start, rig.truth);
}

// Without a residual the solve is trivial: circles stay, rotations come back
// relative to lens 0.
TEST_P(BundleAdjustmentTest, AllMatchesDroppedStillUpdatesTheRecords) {
  const halvo_test::Rig rig = halvo_test::makeRig(25, GetParam());
  RigMatches matches = halvo_test::exactMatches(rig.truth, 26);
  for (auto& list : matches.matches) {
    for (cv::DMatch& m : list) m.imgIdx = -1;
  }
  const Records start = startRecords(rig);
  Records result = start;
  ASSERT_EQ(MultiFisheyeBAOptimize_with_SphereReproj(result.lenses, result.poses, matches.points,
                                                     matches.matches),
            0);
  const auto differences = halvo_test::compareOffsets(offsetOf(result), offsetOf(start));
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(differences[i].degrees(), 1e-3);
    EXPECT_EQ(result.lenses[i].cx, start.lenses[i].cx);
    EXPECT_EQ(result.lenses[i].radius, start.lenses[i].radius);
  }
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(result.poses[0].axisAngle[k], 0.0f, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Versions, BundleAdjustmentTest, ::testing::Values(7, 6));

// Matches of every pair: `count` of the exact ones, only those within `bunch`
// px of the pair's first point in its first lens (0: anywhere), each point
// moved by Gaussian noise of `noise` px.
RigMatches noisyMatches(const std::string& truth, unsigned seed, int count, double bunch,
                        double noise) {
  const RigMatches exact = halvo_test::exactMatches(truth, seed, bunch > 0 ? 400 : count);
  RigMatches out;
  out.points = exact.points;
  out.matches.resize(exact.matches.size());
  for (size_t i = 0; i < exact.matches.size(); ++i) {
    std::vector<int> taken(exact.matches.size(), 0);
    cv::Point2f first(-1, -1);
    int firstOf = -1;
    for (const cv::DMatch& m : exact.matches[i]) {
      const cv::Point2f p = exact.points[i][m.queryIdx];
      if (m.imgIdx != firstOf) {
        firstOf = m.imgIdx;
        first = p;
      }
      if (taken[m.imgIdx] >= count) continue;
      if (bunch > 0 && cv::norm(p - first) > bunch) continue;
      ++taken[m.imgIdx];
      out.matches[i].push_back(m);
    }
  }
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, static_cast<float>(noise));
  for (auto& list : out.points) {
    for (cv::Point2f& p : list) p += cv::Point2f(gauss(rng), gauss(rng));
  }
  return out;
}

// The predicted error of each lens's rotation follows what its matches can
// tell: small for many matches spread over the overlaps, large for a few
// bunched in one corner; and the true error stays within a few times the
// prediction, so a small prediction can be trusted.
TEST(BundleAdjustmentPredictionTest, PredictedRotationErrorFollowsTheMatches) {
  struct Row {
    const char* name;
    int count;
    double bunch;  // px
    double noise;  // px
    double lowest, highest;  // worst lens's prediction, degrees
  };
  const std::vector<Row> rows = {
      // 640 x 480 photos: about 3 px per degree.
      {"25 spread, exact to a tenth of a pixel", 25, 0, 0.1, 0.0, 0.1},
      {"25 spread, half a pixel off", 25, 0, 0.5, 0.15, 0.45},
      {"12 bunched in 40 px, a pixel off", 12, 40, 1.0, 1.0, INFINITY},
      {"6 bunched in 25 px, two pixels off", 6, 25, 2.0, 5.0, INFINITY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const unsigned seed : {41u, 42u, 43u}) {
      SCOPED_TRACE(seed);
      const halvo_test::Rig rig = halvo_test::makeRig(seed, 7);
      const RigMatches matches = noisyMatches(rig.truth, seed, row.count, row.bunch, row.noise);
      const Records start = startRecords(rig);
      Records result = start;
      std::vector<double> predicted;
      ::testing::internal::CaptureStderr();
      const int status = MultiFisheyeBAOptimize_with_SphereReproj(
          result.lenses, result.poses, matches.points, matches.matches, &predicted);
      ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(status, 0);
      ASSERT_EQ(predicted.size(), 6u);
      EXPECT_EQ(predicted[0], 0.0);
      const auto differences = halvo_test::compareOffsets(offsetOf(result), rig.truth);
      double worst = 0;
      for (int i = 1; i < 6; ++i) {
        SCOPED_TRACE(i);
        worst = std::max(worst, predicted[i]);
        EXPECT_LE(differences[i].degrees(), 4 * predicted[i] + 0.005);
      }
      EXPECT_GE(worst, row.lowest);
      EXPECT_LE(worst, row.highest);
    }
  }
}

TEST(BundleAdjustmentSizeTest, RecordListsMustHoldOneEntryPerLens) {
  struct Case {
    size_t lenses;
    size_t poses;
    const char* message;
  };
  for (const Case& c : {Case{6, 5, "extrinc size should be the same with num of camera."},
                        Case{7, 7, "instrinc size should be the same with num of camera."},
                        Case{5, 5, "instrinc size should be the same with num of camera."}}) {
    SCOPED_TRACE(c.message);
    std::vector<tagFisheyeIntrincParams<float>> lenses(c.lenses, tagFisheyeIntrincParams<float>(12, 7));
    std::vector<tagExtrincParams<float>> poses(c.poses);
    const std::vector<std::vector<cv::Point2f>> points(7);
    const std::vector<std::vector<cv::DMatch>> matches(7);
    try {
      MultiFisheyeBAOptimize_with_SphereReproj(lenses, poses, points, matches);
      ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, -28);
      EXPECT_EQ(e.err, c.message);
    }
  }
}

// The ring start of the problem itself: optical axes 60 degrees apart in the
// rig's x-y plane.
TEST(MultiFisheyeProblemTest, CameraRingPutsOpticalAxesInTheXyPlane) {
  for (int version : {6, 7}) {
    SCOPED_TRACE(version);
    MultiFisheyeProblem problem;
    problem.setCameraNum(6, 12, version);
    tagFisheyeIntrincParams<double> lens;
    // Lens 0 turns the axis onto x (version 7 with a half turn about x);
    // lens i's pose relative to it is R_i^T R_0, so R_i z = R_0 (pose_i)^T z.
    cv::Matx33d R0, F;
    cv::Rodrigues(cv::Vec3d(0, CV_PI / 2, 0), R0);
    cv::Rodrigues(cv::Vec3d(CV_PI, 0, 0), F);
    if (version == 7) R0 = F * R0;
    for (int i = 0; i < 6; ++i) {
      double axisAngle[3];
      problem.getOptimizedCamParams(i, lens, axisAngle);
      cv::Matx33d relative;
      cv::Rodrigues(cv::Vec3d(axisAngle[0], axisAngle[1], axisAngle[2]), relative);
      const cv::Vec3d axis = R0 * relative.t() * cv::Vec3d(0, 0, 1);
      const double a = i * CV_PI / 3;
      EXPECT_NEAR(axis[0], std::cos(a), 1e-5);
      EXPECT_NEAR(axis[1], -std::sin(a), 1e-5);
      EXPECT_NEAR(axis[2], 0.0, 1e-5);
    }
  }
}

}  // namespace
