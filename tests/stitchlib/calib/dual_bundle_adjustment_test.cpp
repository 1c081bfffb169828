// The two-lens bundle adjustment on a synthetic back-to-back pair: exact
// pairs from the lens model, circles off by 3 px; the start rotations of the
// two-record form; zero pairs; a lens B list shorter than lens A's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "AutoCalib/optimizer/ba_optimizer.h"
#include "AutoCalib/optimizer/ba_problem.h"
#include "Lens.h"

namespace {

constexpr int kTypeA = 3;   // 236 degrees: a 28 degree overlap either side of the seam
constexpr int kTypeB = 12;  // lens B's own type and polynomial are not used
constexpr int kVersion = 7;
// The separator line of the printed report; the tests count it on standard output and expect none
// in the log.
const char* const kRule = "=====================================================";

cv::Matx33d matrixOf(const cv::Vec3d& axisAngle) {
  cv::Matx33d R;
  cv::Rodrigues(axisAngle, R);
  return R;
}

// The lens-frame ray as a fisheye pixel under lens A type's polynomial.
cv::Point2f pixelOf(const tagFisheyeIntrincParams<float>& lens, const cv::Vec3d& ray) {
  // The ray must have unit length for acos to give its angle from the lens axis. The radius is
  // scaled so that the rim angle, 118 degrees for type 3, falls exactly on lens.radius: 500 px
  // from the centre for the rig's lens A.
  const double theta = std::acos(ray[2]) * 180.0 / CV_PI;
  const double rim = vlq::Lens::fov2Radius(vlq::Lens::getFov(kTypeA) / 2, kTypeA);
  const double r = lens.radius * vlq::Lens::fov2Radius(theta, kTypeA) / rim;
  // h is zero for a ray along the axis, which has no direction in the image and would divide by
  // zero. The rig's rays stay more than 65 degrees away from it.
  const double h = std::hypot(ray[0], ray[1]);
  return cv::Point2f(static_cast<float>(lens.cx + r * ray[0] / h),
                     static_cast<float>(lens.cy + r * ray[1] / h));
}

// The constructor fills field of view and coefficients from the type; the circle is set afterwards
// because the constructor leaves a unit circle at the origin.
template <typename T = float>
tagFisheyeIntrincParams<T> lensRecord(int type, T cx, T cy, T radius) {
  tagFisheyeIntrincParams<T> lens(type, kVersion);
  lens.cx = cx;
  lens.cy = cy;
  lens.radius = radius;
  return lens;
}

// Lens A looks along +z (turned a little), lens B along -z: a half turn
// about x and 2 degrees more. Directions within 20 degrees of the seam.
struct BackToBack {
  tagFisheyeIntrincParams<float> lensA = lensRecord(kTypeA, 640.0f, 480.0f, 500.0f);
  tagFisheyeIntrincParams<float> lensB = lensRecord(kTypeB, 652.0f, 470.0f, 505.0f);
  cv::Vec3d rotationA{0.02, -0.01, 0.03};
  cv::Vec3d rotationB;
  // Entries with the same index are one direction seen by both lenses, so the lists must grow
  // together.
  std::vector<cv::Point2f> pointsA, pointsB;

  explicit BackToBack(int pairs) {
    // The small turn is applied to a direction first, then the half turn. Its vector is 0.0335 rad
    // long, about 1.9 degrees, and that is the error the solver has to remove from lens B's start.
    cv::Rodrigues(matrixOf({CV_PI, 0, 0}) * matrixOf({0.02, 0.025, -0.01}), rotationB);
    // The fixed seed makes repeated runs with the same standard library use the same directions.
    std::mt19937 rng(7);
    // 0.35 rad is about 20 degrees. Lens A's own tilt adds at most 2.1, so the rays stay within
    // the 28 degrees by which each lens sees past the seam.
    std::uniform_real_distribution<double> azimuth(0, 2 * CV_PI), elevation(-0.35, 0.35);
    for (int k = 0; k < pairs; ++k) {
      const double a = azimuth(rng), e = elevation(rng);
      // A unit vector; elevation is measured from the plane z = 0, where the two views meet.
      const cv::Vec3d d(std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e));
      pointsA.push_back(pixelOf(lensA, matrixOf(rotationA) * d));
      pointsB.push_back(pixelOf(lensB, matrixOf(rotationB) * d));
    }
  }

  // The start: circles 3 px off, lens B on the plain half turn, translations
  // set so that their reset shows, the records' own polynomial zero.
  void start(tagFisheyeIntrincParams<float>& a, tagFisheyeIntrincParams<float>& b,
             tagExtrincParams<float>& poseA, tagExtrincParams<float>& poseB) const {
    a = lensA;
    b = lensB;
    // The two lenses are moved in opposite directions, so no single shift common to both corrects
    // them. Lens A starts at (643, 477) with radius 503 instead of (640, 480) with 500.
    a.cx += 3;
    a.cy -= 3;
    a.radius += 3;
    b.cx -= 3;
    b.cy += 3;
    b.radius -= 3;
    // Clears lens B's coefficients only. Both records must later hold the row of lens A's type,
    // and for lens B that cannot come from values left over.
    for (float& c : b.coeffs) c = 0;
    const float translation[3] = {1.5f, 1.5f, 1.5f};
    // Lens A starts at its true rotation, narrowed to float. The adjustment keeps this rotation
    // and solves lens B's against it, so an error here would show up in lens B's result.
    const float startA[3] = {static_cast<float>(rotationA[0]), static_cast<float>(rotationA[1]),
                             static_cast<float>(rotationA[2])};
    const float startB[3] = {static_cast<float>(CV_PI), 0.0f, 0.0f};
    poseA = tagExtrincParams<float>(startA, translation);
    poseB = tagExtrincParams<float>(startB, translation);
  }
};

// Angle of the rotation between two rotation vectors, exact for small
// angles (cv::Rodrigues rounds those below 1e-5 rad to zero); below 90 degrees.
double degreesBetween(const cv::Vec3d& a, const cv::Vec3d& b) {
  const cv::Matx33d D = matrixOf(a) * matrixOf(b).t();
  // For a turn by angle t this vector has length 2 sin t, so half its length goes to asin. The min
  // keeps rounding past 1 from giving NaN. Beyond 90 degrees the sine falls again: 120 would read
  // as 60.
  const cv::Vec3d skew(D(2, 1) - D(1, 2), D(0, 2) - D(2, 0), D(1, 0) - D(0, 1));
  return std::asin(std::min(1.0, cv::norm(skew) / 2)) * 180.0 / CV_PI;
}

template <typename T>
cv::Vec3d vec(const T* v) {
  return cv::Vec3d(v[0], v[1], v[2]);
}

// Checks against lens A's type for whichever lens is passed, because the adjustment uses that one
// polynomial for both.
template <typename T>
void expectTableCoefficients(const tagFisheyeIntrincParams<T>& lens) {
  std::vector<double> table;
  vlq::Lens::getCoeff(table, kTypeA);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(lens.coeffs[k], static_cast<T>(table[k])) << k;
}

// A tolerance of 0 demands exact equality, which the test without pairs relies on.
template <typename T>
void expectCircle(const tagFisheyeIntrincParams<T>& found,
                  const tagFisheyeIntrincParams<float>& truth, double tolerance) {
  EXPECT_NEAR(found.cx, truth.cx, tolerance);
  EXPECT_NEAR(found.cy, truth.cy, tolerance);
  EXPECT_NEAR(found.radius, truth.radius, tolerance);
}

TEST(DualFisheyeAdjustmentTest, RecoversCirclesAndLensBRotation) {
  const BackToBack rig(300);
  tagFisheyeIntrincParams<float> lensA, lensB;
  tagExtrincParams<float> poseA, poseB;
  rig.start(lensA, lensB, poseA, poseB);
  // Copied before the call, because the adjustment writes its results into the same records.
  const tagExtrincParams<float> startA = poseA;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status =
      DualFisheyeBAOptimize_with_SphereReproj(lensA, lensB, poseA, poseB, rig.pointsA, rig.pointsB);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, 0) << out << log;

  // Exact equality: lens A's rotation must come back untouched, not merely close.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(poseA.axisAngle[k], startA.axisAngle[k]);
  // The start is about 1.9 degrees off, so this bound can only be met if the solver really moved
  // lens B.
  EXPECT_LT(degreesBetween(vec(poseB.axisAngle), rig.rotationB), 0.01);
  expectCircle(lensA, rig.lensA, 0.05);
  expectCircle(lensB, rig.lensB, 0.05);
  for (const auto* lens : {&lensA, &lensB}) expectTableCoefficients(*lens);
  for (const auto* pose : {&poseA, &poseB}) {
    for (float t : pose->translation) EXPECT_EQ(t, 0.0f);
  }
  // The report: rule, brief, rule, full, rule, on standard output only.
  size_t rules = 0;
  // Searching again from at + 1 lets matches overlap, so a line with one more equals sign would
  // count twice. The count of three therefore also checks the length of each line.
  for (size_t at = out.find(kRule); at != std::string::npos; at = out.find(kRule, at + 1)) ++rules;
  EXPECT_EQ(rules, 3u) << out;
  EXPECT_NE(out.find("Ceres Solver Report"), std::string::npos) << out;
  // Exactly one character, the line end, may follow the last rule.
  EXPECT_EQ(out.rfind(kRule), out.size() - std::strlen(kRule) - 1) << out;
  EXPECT_EQ(log.find("Failed To Optimize"), std::string::npos) << log;
  EXPECT_EQ(log.find(kRule), std::string::npos) << log;
}

// The problem class on its own, with the pair-list input and double records.
TEST(DualFisheyeAdjustmentTest, ProblemFromPointPairsRecoversTheRig) {
  const BackToBack rig(300);
  tagFisheyeIntrincParams<float> a, b;
  tagExtrincParams<float> poseA, poseB;
  rig.start(a, b, poseA, poseB);
  // Builds the double record anew from its type, so the cleared coefficients of lens B's start do
  // not carry over.
  const auto widen = [](const tagFisheyeIntrincParams<float>& lens) {
    return lensRecord<double>(lens.lensType, lens.cx, lens.cy, lens.radius);
  };
  const auto widenPose = [](const tagExtrincParams<float>& pose) {
    const double axisAngle[3] = {pose.axisAngle[0], pose.axisAngle[1], pose.axisAngle[2]};
    return tagExtrincParams<double>(axisAngle);
  };
  std::vector<std::pair<cv::Point2d, cv::Point2d>> pairs;
  for (size_t k = 0; k < rig.pointsA.size(); ++k)
    pairs.emplace_back(rig.pointsA[k], rig.pointsB[k]);

  DualFisheyeProblem problem;
  // The start values and the pairs go in before buildProblems, which turns them into residual
  // blocks. The solve then runs with the problem's own options, and the getters read the result
  // from the problem object.
  problem.setInitalParams(widen(a), widen(b), widenPose(poseA), widenPose(poseB));
  problem.setAbservPairs(pairs);
  problem.buildProblems(kTypeA, kVersion);
  // One residual block for each pair; a smaller number would mean that usable pairs were dropped.
  EXPECT_EQ(problem.getProblem().NumResidualBlocks(), 300);
  ceres::Solver::Summary summary;
  ceres::Solve(problem.getOptions(), &problem.getProblem(), &summary);
  // Only an outright failure stops the test here; how good the solution is gets judged by the
  // comparisons below.
  ASSERT_NE(summary.termination_type, ceres::FAILURE);

  tagFisheyeIntrincParams<double> lensA, lensB;
  double rotationA[3], rotationB[3];
  problem.getOptimizedLeftCamParams(lensA, rotationA);
  problem.getOptimizedRightCamParams(lensB, rotationB);
  // Lens A's rotation went in as float, so the bound leaves room for that narrowing and for little
  // else.
  EXPECT_LT(degreesBetween(vec(rotationA), rig.rotationA), 1e-5);
  EXPECT_LT(degreesBetween(vec(rotationB), rig.rotationB), 0.01);
  expectCircle(lensA, rig.lensA, 0.05);
  expectCircle(lensB, rig.lensB, 0.05);
}

// A pair whose lens B point lies beyond its circle has no ray to start from;
// it is left out and the rest still solve.
TEST(DualFisheyeAdjustmentTest, PairOutsideTheCircleIsLeftOut) {
  BackToBack rig(300);
  // Lens A's point is a valid one near its centre, so only lens B's point can cause the pair to be
  // left out.
  rig.pointsA.emplace_back(rig.lensA.cx, rig.lensA.cy + 10);
  // Lies 545 px from the true centre. Seen from the start circle, centred at x = 649 with radius
  // 502, it is about 548 px away and so still outside.
  rig.pointsB.emplace_back(rig.lensB.cx + rig.lensB.radius + 40, rig.lensB.cy);
  tagFisheyeIntrincParams<float> lensA, lensB;
  tagExtrincParams<float> poseA, poseB;
  rig.start(lensA, lensB, poseA, poseB);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status =
      DualFisheyeBAOptimize_with_SphereReproj(lensA, lensB, poseA, poseB, rig.pointsA, rig.pointsB);
  ::testing::internal::GetCapturedStdout();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, 0);
  // The bracket closes the log prefix. Including it ties the 1 to the start of the message, so a
  // count such as 11 cannot match.
  EXPECT_NE(log.find("] 1 pairs left out"), std::string::npos) << log;
  EXPECT_LT(degreesBetween(vec(poseB.axisAngle), rig.rotationB), 0.01);
}

// With nothing to solve the call still succeeds: circles and rotations stay exactly as given,
// while both polynomials are replaced and the translations set to zero.
TEST(DualFisheyeAdjustmentTest, ZeroPairsStillRewritesTheRecords) {
  const BackToBack rig(0);
  tagFisheyeIntrincParams<float> lensA, lensB;
  tagExtrincParams<float> poseA, poseB;
  rig.start(lensA, lensB, poseA, poseB);
  // Copies of the start, since the call rewrites its arguments.
  const tagFisheyeIntrincParams<float> startA = lensA, startB = lensB;
  const tagExtrincParams<float> startPoseA = poseA, startPoseB = poseB;
  ::testing::internal::CaptureStdout();
  const int status = DualFisheyeBAOptimize_with_SphereReproj(lensA, lensB, poseA, poseB, {}, {});
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0);
  expectCircle(lensA, startA, 0.0);
  expectCircle(lensB, startB, 0.0);
  for (const auto* lens : {&lensA, &lensB}) expectTableCoefficients(*lens);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(poseA.axisAngle[k], startPoseA.axisAngle[k]);
    EXPECT_EQ(poseB.axisAngle[k], startPoseB.axisAngle[k]);
    EXPECT_EQ(poseA.translation[k], 0.0f);
    EXPECT_EQ(poseB.translation[k], 0.0f);
  }
}

TEST(DualFisheyeAdjustmentTest, ShorterLensBListFailsAndKeepsTheRecords) {
  const BackToBack rig(20);
  tagFisheyeIntrincParams<float> lensA, lensB;
  tagExtrincParams<float> poseA, poseB;
  rig.start(lensA, lensB, poseA, poseB);
  const auto before = std::make_pair(lensA, lensB);
  const auto posesBefore = std::make_pair(poseA, poseB);
  // Keeps the first 12 of 20 points; these are the numbers that the message must name.
  const std::vector<cv::Point2f> shorter(rig.pointsB.begin(), rig.pointsB.begin() + 12);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status =
      DualFisheyeBAOptimize_with_SphereReproj(lensA, lensB, poseA, poseB, rig.pointsA, shorter);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, -2);
  // No report may be printed when the input is refused.
  EXPECT_TRUE(out.empty()) << out;
  const size_t at = log.find("lens B has 12 points, fewer than the 20 of lens A");
  ASSERT_NE(at, std::string::npos) << log;
  // Searches backwards for the start of the line that holds the message, where glog puts its
  // severity letter. With no newline before it, the message is on the first line and position 0 is
  // used.
  const size_t line = log.rfind('\n', at);
  EXPECT_EQ(log[line == std::string::npos ? 0 : line + 1], 'E') << log;  // glog's ERROR
  // Compares whole records byte by byte, which covers the coefficients, type and version as well
  // as the circle.
  EXPECT_EQ(std::memcmp(&lensA, &before.first, sizeof lensA), 0);
  EXPECT_EQ(std::memcmp(&lensB, &before.second, sizeof lensB), 0);
  EXPECT_EQ(std::memcmp(&poseA, &posesBefore.first, sizeof poseA), 0);
  EXPECT_EQ(std::memcmp(&poseB, &posesBefore.second, sizeof poseB), 0);
}

// The two-record start: no rotation for lens A, the half turn about x for
// lens B, read back in the records' convention; lens A type's polynomial
// for both.
template <typename T>
class DualFisheyeStartTest : public ::testing::Test {};
using RealTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DualFisheyeStartTest, RealTypes);

TYPED_TEST(DualFisheyeStartTest, TwoRecordStartIsTheHalfTurnAboutX) {
  using T = TypeParam;
  const auto a = lensRecord<T>(kTypeA, 100, 90, 80), b = lensRecord<T>(kTypeB, 110, 95, 85);
  DualFisheyeProblem problem;
  // This form takes no poses. No solve follows, so the getters return the start values themselves.
  problem.setInitalParams(a, b);
  tagFisheyeIntrincParams<T> lensA, lensB;
  T rotationA[3], rotationB[3];
  problem.getOptimizedLeftCamParams(lensA, rotationA);
  problem.getOptimizedRightCamParams(lensB, rotationB);
  const T expectedA[3] = {0, 0, 0};
  // A half turn about x is the same rotation with either sign, but the values are compared one by
  // one, so the negative sign is part of what is checked.
  const T expectedB[3] = {static_cast<T>(-CV_PI), 0, 0};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(rotationA[k], expectedA[k]);
    EXPECT_EQ(rotationB[k], expectedB[k]);
  }
  EXPECT_EQ(lensA.cx, a.cx);
  EXPECT_EQ(lensA.radius, a.radius);
  EXPECT_EQ(lensB.cy, b.cy);
  EXPECT_EQ(lensB.radius, b.radius);
  expectTableCoefficients(lensA);
  // Lens B went in as type 12 and must still come out with the polynomial of lens A's type 3.
  expectTableCoefficients(lensB);
}

}  // namespace
