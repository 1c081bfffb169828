#pragma once
// Automatic calibration of the six-lens ring. Each run unfolds every lens
// into two ideal equidistant views looking along the rig's -x and +x axes (the
// axis the ring turns about, so every lens sees both), matches features
// between the views of lenses at most two apart on the ring, verifies each
// lens pair with rotation-only RANSAC, keeps at most 25 inliers per pair and
// refines circles and rotations by bundle adjustment. The result is an
// offset string: "6_", six lens groups, the lens version.
//
// Random draws (inlier sampling, RANSAC) are seeded from each run's matches
// unless a seed is set: the same photos give the same string. Logs go
// through glog.

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <string>
#include <vector>

#include "AutoCalib/CalibrationReport.h"
#include "AutoCalib/CameraParams.h"
#include "AutoCalib/EquidistFisheyeCamera.h"
#include "AutoCalib/EquirectCamera.h"
#include "AutoCalib/FisheyeCamera.h"
#include "AutoCalib/IAutoCalib.h"
#include "AutoCalib/RotationOnlyRansic.h"
#include "AutoCalib/VlqRand.h"

class MultiCamAutoCalib : public IAutoCalib {
 public:
  static constexpr int kLenses = 6;

  MultiCamAutoCalib();
  ~MultiCamAutoCalib() override;

  // Lens records from the circles, the lens types and the version; poses on
  // the start ring (60 degree steps about x, negative for version 6). Throws
  // cv::Exception (StsVecLengthErr) unless every list holds six entries.
  // Only widths[0] and heights[0] are read; panoType is not.
  void initParams(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius,
                  std::vector<int>& widths, std::vector<int>& heights, std::vector<int>& lensTypes,
                  vlq::Lens::LENSVER version, vlq::PANOTYPE panoType) override;
  // One run on six images in lens order: 0, -1 (matching failed, also for a
  // wrong count or an empty image, which do not run), -2 (adjustment failed).
  // A failed run puts the poses back on the start ring.
  int addImage(std::vector<cv::Mat>& images) override;
  int getOffset(std::string& offset, vlq::OFFSETTYPE type) override;
  // Features, matches and inliers of the last run, the circles before and
  // after it and how far the kept matches stay apart after the adjustment.
  const CalibrationReport* report() const override { return &lastReport; }

  // The offset string; settles the version from the poses first.
  void getOffset(std::string& offset) const;
  // True when the turn from lens 0 to lens 1 agrees with lens 0's version;
  // sets every lens's version to the one the poses show (7 for a positive
  // turn about x, else 6).
  bool checkVersion() const;

  int runCalibration();
  // Cross-lens matching of the current images: points per lens (fisheye
  // pixels) and matches per lens (imgIdx the other, higher lens; -1 dropped).
  int detectAndMatchPoints(std::vector<std::vector<cv::Point_<float>>>& points,
                           std::vector<std::vector<cv::DMatch>>& matches);
  int runBundleAdjustment(std::vector<std::vector<cv::Point_<float>>>& points,
                          std::vector<std::vector<cv::DMatch>>& matches);

  // Every lens of one type (circle at the origin, radius 1), poses on the
  // ring of that version. The last two arguments are not read.
  void initCam(int lensType, int version, int, bool);
  // Records from an offset string of six lenses; throws cv::Exception
  // (StsParseError) for any other count.
  void initCam(std::string& offset);
  // Takes the images and centres every circle in its image (radius half the
  // width); runs nothing.
  void addCalibImages(std::vector<cv::Mat>& images);

  // Replaces the run's matches as the source of every random draw; the
  // sequence then goes on across runs.
  void setRandomSeed(unsigned int seed);

  const tagFisheyeIntrincParams<float>& lens(int i) const { return lenses[i]; }
  const tagExtrincParams<float>& pose(int i) const { return poses[i]; }
  const std::vector<std::vector<cv::Point_<float>>>& matchedPoints() const { return points; }
  const std::vector<std::vector<cv::DMatch>>& matchLists() const { return matches; }
  int calls() const { return callCount; }
  int lastResult() const { return lastStatus; }
  const cv::Size& frame() const { return frameSize; }

 private:
  // Poses back on the ring of lens 0's version (+60 degree steps for 7,
  // -60 for any other).
  void resetPoses();
  // Restarts the inlier sampling and the seeds of RANSAC from `seed`.
  void seedDraws(unsigned int seed);
  // Per pair of the report: median angle between the rig directions of its
  // kept matches under the current records.
  void measureResiduals();

  int callCount = 0;
  std::vector<std::vector<cv::Point_<float>>> points;
  std::vector<std::vector<cv::DMatch>> matches;
  // getOffset is const but settles the version.
  mutable tagFisheyeIntrincParams<float> lenses[kLenses];
  tagExtrincParams<float> poses[kLenses];
  std::vector<cv::Mat> images;
  cv::Size frameSize;
  vlq::rand random;
  RansacSeedSource ransacSeed;  // empty: the clock
  bool fixedSeed = false;       // set by setRandomSeed; else each run seeds from its matches
  int lastStatus = -1;          // no run yet counts as failed
  CalibrationReport lastReport;
  std::vector<double> predicted;  // of the last adjustment, per lens (degrees)
};

// Writes the pose's rotation vector to standard output: three numbers
// separated by blanks, then a newline.
void LOGOUT_extrinc(tagExtrincParams<float>& pose);

// The side of the unfolded views and their camera: 160 px per radian over
// 180 degrees, 503 x 503.
EquidistFisheyeCamera<float> unfoldedViewCamera();

// Lookup map (CV_32FC2, s x s with s = round(pixels per radian x fov)) from
// the view into the fisheye image: the view ray turned by R (3x3 CV_32F) and
// projected by the lens; (-1, -1) where there is no ray or the lens does not
// see it.
void BuildUnfoldTopMap(cv::Mat& map, const FisheyeCamera<float>& fisheye,
                       const EquidistFisheyeCamera<float>& view, const cv::Mat& R);
void BuildUnfoldMaps(cv::Mat& map1, cv::Mat& map2, const FisheyeCamera<float>& fisheye,
                     const EquidistFisheyeCamera<float>& view, const cv::Mat& R1,
                     const cv::Mat& R2);
// Lookup map of a band `heightAngle` radians high around the plane z = 0,
// full circle, rays turned by R before the lens projects them.
void BuildSurroundMap(cv::Mat& map, const FisheyeCamera<float>& fisheye,
                      const EquirectCamera<float>& equirect, const cv::Mat& R, float heightAngle);
// R <- R Ry(-90 degrees) when negative, R Ry(+90 degrees) otherwise.
void Rot90_y(cv::Mat& R, bool negative);

// A second detector for images on which the first finds fewer than
// `wanted` keypoints (one with a lower threshold); of what it finds the
// `wanted` strongest are kept.
struct SparseViews {
  cv::Ptr<cv::Feature2D> detector;
  int wanted = 0;
};

// Features on each image of a ring and mutual ratio-test matches between
// images at most two apart; see the definition for the detector. Keypoint
// lists are replaced; matches are appended to the list of the lower image
// (imgIdx the other). Always 0.
int detectAndMatchSURFFeatures(const std::vector<cv::Mat>& images,
                               std::vector<std::vector<cv::KeyPoint>>& keypoints,
                               std::vector<std::vector<cv::DMatch>>& matches, float r);
// The multi-image matching with any detector: masks of the non-black
// content (grey by the RGB weights) eroded by an erosion x erosion square,
// detection on the grey images with them (again with `sparse` where few are
// found), description on the inputs, then matchRingDescriptors.
int detectAndMatchRingFeatures(cv::Feature2D& detector, int erosion,
                               const std::vector<cv::Mat>& images,
                               std::vector<std::vector<cv::KeyPoint>>& keypoints,
                               std::vector<std::vector<cv::DMatch>>& matches, float r,
                               const SparseViews& sparse = SparseViews());
// The detector behind detectAndMatchSURFFeatures (SIFT: this OpenCV has no
// SURF).
cv::Ptr<cv::Feature2D> surfSubstitute();
// Its second pass on views where it finds fewer than 300 keypoints: SIFT at
// a quarter of the contrast threshold, the 300 strongest kept.
SparseViews sparseSurfSubstitute();
// Matches of descriptor set a to set b (L2, whatever the descriptor type):
// q's nearest in b is t, t's nearest in a is q, and both are clearly nearer
// than the second nearest (best < ratio x second; a lone neighbour passes).
// In q order; imgIdx imageB, distance the mean of both ways. Empty when
// either set is.
std::vector<cv::DMatch> mutualRatioMatches(const cv::Mat& a, const cv::Mat& b, int imageB,
                                           float ratio);
// The matching half: L2 two-nearest neighbours both ways, best below
// (1 - r) of the second best (a lone neighbour passes), mutual best only;
// distance the mean of both ways.
void matchRingDescriptors(const std::vector<cv::Mat>& descriptors,
                          std::vector<std::vector<cv::DMatch>>& matches, float r);

// A seed that depends only on the matches (lens pairs and the bits of both
// rays of every match still in the lists).
unsigned int matchSeed(const std::vector<std::vector<cv::Point3f>>& rays,
                       const std::vector<std::vector<cv::DMatch>>& matches);

// Per lens: the first view's matches, then the second view's with queryIdx
// shifted by the first view's keypoint count of the lens and trainIdx by
// that of the other lens.
void mergeViewMatches(const std::vector<std::vector<cv::DMatch>>& first,
                      const std::vector<std::vector<cv::DMatch>>& second,
                      const std::vector<int>& firstCounts,
                      std::vector<std::vector<cv::DMatch>>& merged);

// Verifies all fifteen lens pairs on their rays (lens frame) and drops
// (imgIdx -1) every match that is not one of at most 25 RANSAC inliers; a
// pair with at most nine inliers loses all its matches. False when a ring
// neighbour pair was rejected. pairRotations[j] gets the rotation vector of
// the pair (j - 1, j); entry 0 is zero. `counts`, when given, gets one entry
// per pair that had matches.
bool verifyLensPairs(const std::vector<std::vector<cv::Point3f>>& rays,
                     std::vector<std::vector<cv::DMatch>>& matches, bool strict, vlq::rand& random,
                     const RansacSeedSource& ransacSeed, std::vector<cv::Mat>& pairRotations,
                     std::vector<CalibrationReport::Pair>* counts = nullptr);

// `count` of the inliers (indices into firstRays), spread over the range of
// their rays' x: eight bins taken in turn, a random element from each.
std::vector<int> sampleInliers(const std::vector<int>& inliers,
                               const std::vector<cv::Point3f>& firstRays, vlq::rand& random,
                               int count);

// The matched pairs of lens a (whose list is scanned) and lens b: entries of
// P[min(a, b)] by queryIdx to `first`, of P[max(a, b)] by trainIdx to
// `second`.
void getMatchPairs(const std::vector<std::vector<cv::KeyPoint>>& P,
                   const std::vector<std::vector<cv::DMatch>>& D, int a, int b,
                   std::vector<cv::Point_<float>>& first, std::vector<cv::Point_<float>>& second);
// Only matches whose first ray has x < 0 (negative) or x > 0; appends the
// references, replaces the ray lists.
void getMatchPairs(const std::vector<std::vector<cv::Point3f>>& P,
                   std::vector<std::vector<cv::DMatch>>& D, int a, int b,
                   std::vector<cv::DMatch*>& refs, std::vector<cv::Point3f>& first,
                   std::vector<cv::Point3f>& second, bool negative);
// All matches of the pair; replaces all three lists. The references point
// into D, so dropping through them drops the match itself.
template <typename Point>
void getMatchPairs(const std::vector<std::vector<Point>>& P,
                   std::vector<std::vector<cv::DMatch>>& D, int a, int b,
                   std::vector<cv::DMatch*>& refs, std::vector<Point>& first,
                   std::vector<Point>& second) {
  refs.clear();
  first.clear();
  second.clear();
  const std::vector<Point>& lo = P.at(std::min(a, b));
  const std::vector<Point>& hi = P.at(std::max(a, b));
  for (cv::DMatch& m : D.at(a)) {
    if (m.imgIdx != b) continue;
    refs.push_back(&m);
    first.push_back(lo.at(m.queryIdx));
    second.push_back(hi.at(m.trainIdx));
  }
}
