// The calibration rig fixture: strings within their stated perturbations,
// rendered fisheyes that agree with the lens records' frames, exact matches
// that look along one direction from both lenses, repeatability per seed.

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "AutoCalib/CameraParamsText.h"
#include "AutoCalib/FisheyeCamera.h"
#include "RigFixture.h"

namespace {

// Parses one offset string into three parallel vectors, so index i means the same lens in lenses,
// poses and sizes. rotation(i) copies nine doubles straight into the matrix storage and does no
// range check, so i must be below the lens count.
struct Records {
  std::vector<tagFisheyeIntrincParams<double>> lenses;
  std::vector<tagExtrincParams<double>> poses;
  std::vector<cv::Size> sizes;
  explicit Records(const std::string& offset) { fromString(offset, lenses, poses, sizes); }
  cv::Matx33d rotation(int i) const {
    cv::Matx33d R;
    poses[i].getRotation(R.val);
    return R;
  }
};

// toRay answers in the lens's own frame. The record's rotation leads from the rig to the lens, so
// its transpose, which is its inverse, brings the ray back to the rig frame where lenses can be
// compared. The pixel must lie inside the lens circle, since toRay's result is not looked at.
cv::Vec3d rigRay(const Records& r, int lens, cv::Point2d pixel) {
  const FisheyeCamera<double> camera(r.lenses[lens]);
  cv::Point3d ray;
  camera.toRay(pixel, ray);
  return r.rotation(lens).t() * cv::Vec3d(ray.x, ray.y, ray.z);
}

// Samples with pixel centres at whole coordinates. Columns wrap because the panorama closes on
// itself, while rows clamp at the poles: with x = cols - 0.5, the last column and column 0 each
// weigh one half.
cv::Vec3d bilinear(const cv::Mat& image, double x, double y) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0, fy = y - y0;
  cv::Vec3d out(0, 0, 0);
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const int col = (x0 + dx + image.cols) % image.cols;
      const int row = std::min(std::max(y0 + dy, 0), image.rows - 1);
      const double w = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy);
      const cv::Vec3b& p = image.at<cv::Vec3b>(row, col);
      out += cv::Vec3d(p[0], p[1], p[2]) * w;
    }
  }
  return out;
}

TEST(RigFixtureTest, TrueRigStaysWithinItsPerturbations) {
  for (int version : {7, 6}) {
    SCOPED_TRACE(version);
    const halvo_test::Rig rig = halvo_test::makeRig(5, version);
    EXPECT_EQ(rig.truth.substr(rig.truth.size() - 2), "_" + std::to_string(version));
    const Records truth(rig.truth);
    ASSERT_EQ(truth.lenses.size(), 6u);
    const auto differences = halvo_test::compareOffsets(rig.truth, rig.nominal);
    // Lens 0 is the reference, so its rotation must match exactly, not just within a tolerance.
    EXPECT_EQ(differences[0].degrees(), 0.0);
    double largest = 0;
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(truth.lenses[i].lensType, 12);
      EXPECT_EQ(truth.sizes[i], cv::Size(640, 480));
      // 3 * sqrt(3), about 5.2 degrees, is the length of a rotation vector with 3 degrees on each
      // of its three axes; 0.01 absorbs rounding.
      EXPECT_LE(differences[i].degrees(), 3.0 * std::sqrt(3.0) + 0.01);
      EXPECT_LE(std::abs(differences[i].centre.x), 5.001);
      EXPECT_LE(std::abs(differences[i].centre.y), 5.001);
      EXPECT_NEAR(truth.lenses[i].radius, 0.48 * 640, 2.001);
      largest = std::max(largest, differences[i].degrees());
    }
    // The bounds above would also hold for a rig that was not perturbed at all; this demands at
    // least one real turn.
    EXPECT_GT(largest, 1.0);
  }
  // The version-7 ring as the calibration writes it: lens 2 looks back
  // through pitch and roll of 180.
  const Records ring(halvo_test::makeRig(5, 7).nominal);
  double e0, e1, e2;
  ring.poses[2].getEuler(e0, e1, e2, 12, 7);
  EXPECT_NEAR(e1 * 180 / CV_PI, 60.0, 1e-3);
  // 180 and -180 degrees are the same turn, so the sign is dropped.
  EXPECT_NEAR(std::abs(e0 * 180 / CV_PI), 180.0, 1e-3);
  EXPECT_NEAR(std::abs(e2 * 180 / CV_PI), 180.0, 1e-3);
}

// What a lens shows at a pixel is the scene along the ray the lens records
// give that pixel: the renderer (lens model) and the records agree.
TEST(RigFixtureTest, FisheyesShowTheSceneAlongTheRecordsRays) {
  for (int version : {7, 6}) {
    SCOPED_TRACE(version);
    const halvo_test::Rig rig = halvo_test::makeRig(8, version);
    const cv::Mat scene = halvo_test::rigScene();
    const std::vector<cv::Mat> images = halvo_test::renderRig(rig, scene);
    ASSERT_EQ(images.size(), 6u);
    const Records truth(rig.truth);
    const cv::Matx33d G = halvo_test::rigToPanorama(rig.truth);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(images[i].size(), cv::Size(640, 480));
      const cv::Point center(static_cast<int>(std::lround(truth.lenses[i].cx)),
                             static_cast<int>(std::lround(truth.lenses[i].cy)));
      // The centre, and points off it to catch a turned or mirrored lens.
      for (const cv::Point shift : {cv::Point(0, 0), cv::Point(150, 0), cv::Point(-150, 0),
                                    cv::Point(0, 170), cv::Point(40, -170)}) {
        // The centre was rounded to a whole pixel, so the rendered image can be read directly and
        // only the scene needs interpolation.
        const cv::Point pixel = center + shift;
        SCOPED_TRACE(pixel);
        const cv::Vec3d p = G * rigRay(truth, i, pixel);
        double longitude = std::atan2(p[1], p[0]);
        if (longitude < 0) longitude += 2 * CV_PI;
        // Columns run against longitude: a quarter turn lands at three quarters of the width.
        // Longitude 0 gives scene.cols, which bilinear wraps to column 0.
        const double column = (2 * CV_PI - longitude) * scene.cols / (2 * CV_PI);
        // Rounding can push p[2] slightly past 1, where acos gives NaN, hence the clamp. Row 0 is
        // the +z pole and p[2] = 0 the middle row.
        const double row = std::acos(std::max(-1.0, std::min(1.0, p[2]))) * scene.rows / CV_PI;
        const cv::Vec3d expected = bilinear(scene, column, row);
        const cv::Vec3b shown = images[i].at<cv::Vec3b>(pixel);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(shown[c], expected[c], 3.0);
      }
    }
    if (version == 7) {
      // Same seed, same pictures.
      const std::vector<cv::Mat> again = halvo_test::renderRig(halvo_test::makeRig(8, 7), scene);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(cv::norm(images[i], again[i], cv::NORM_INF), 0.0);
    }
  }
}

TEST(RigFixtureTest, ExactMatchesLookAlongOneDirection) {
  const halvo_test::Rig rig = halvo_test::makeRig(9, 7);
  const halvo_test::RigMatches matches = halvo_test::exactMatches(rig.truth, 10, 25, 2);
  const Records truth(rig.truth);
  ASSERT_EQ(matches.points.size(), 6u);
  int pairs[6][6] = {};
  for (int i = 0; i < 6; ++i) {
    for (const cv::DMatch& m : matches.matches[i]) {
      // Each pair is filed once, under its lower lens index. The assertion also stops the test
      // before a bad imgIdx could index the tables below.
      ASSERT_GT(m.imgIdx, i);
      ++pairs[i][m.imgIdx];
      const cv::Point2f a = matches.points[i][m.queryIdx];
      const cv::Point2f b = matches.points[m.imgIdx][m.trainIdx];
      for (const auto& [lens, p] : {std::make_pair(i, a), std::make_pair(m.imgIdx, b)}) {
        EXPECT_TRUE(p.x >= 0 && p.y >= 0 && p.x < 640 && p.y < 480);
        // Keeps matches about 12 pixels inside the lens circle.
        EXPECT_LT(std::hypot(p.x - truth.lenses[lens].cx, p.y - truth.lenses[lens].cy),
                  truth.lenses[lens].radius - 11.9);
      }
      // The dot product of two equal unit rays can round to just over 1, so it is capped before
      // acos. The limit of 1e-5 radians, about 0.0006 degrees, leaves room for pixels stored as
      // floats.
      const double angle = std::acos(std::min(
          1.0, rigRay(truth, i, a).dot(rigRay(truth, m.imgIdx, b))));
      EXPECT_LT(angle, 1e-5);
    }
  }
  for (int i = 0; i < 6; ++i) {
    for (int j = i + 1; j < 6; ++j) {
      // Distance around the ring, whichever way is shorter: lenses 0 and 5 are 1 apart, while 1
      // and 4 are 3 apart and share no matches.
      const int gap = std::min(j - i, 6 - (j - i));
      EXPECT_EQ(pairs[i][j], gap <= 2 ? 25 : 0) << i << "-" << j;
    }
  }
  const halvo_test::RigMatches again = halvo_test::exactMatches(rig.truth, 10, 25, 2);
  EXPECT_EQ(again.points, matches.points);
}

}  // namespace
