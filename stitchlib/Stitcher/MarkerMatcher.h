#pragma once
// Pairs of corresponding points in two 8-bit colour images of nearly the same
// view: features paired by mutual nearest descriptors, then three filters in
// a fixed order (direction consistency, RANSAC homography, patch
// correlation). A result is given only when at least nine pairs survive.
//
// Entry i of points1 (image 1) and entry i of points2 (image 2) are one pair;
// every step keeps the two lists in step and the survivors in input order.
// Feature type 0 runs AKAZE, ORB and BRISK; 1 AKAZE only; others nothing.
// One instance is used by one thread at a time; copies share the detectors.

#include <opencv2/features2d.hpp>
#include <vector>

namespace vlq {

class MarkerMatcher {
 public:
  MarkerMatcher() = default;
  ~MarkerMatcher() = default;

  void setFeatureType(int type) { featureType_ = type; }

  // Empties both lists, makes fresh detectors and matches the whole of both
  // images (image1's size for both). Failures leave the lists empty.
  void match(cv::Mat& image1, cv::Mat& image2, std::vector<cv::Point2f>& points1,
             std::vector<cv::Point2f>& points2, int featureType);

  // Matches rect1 of image1 against rect2 of image2 and APPENDS the
  // surviving pairs in image coordinates. False when a library call failed
  // (nothing appended), true otherwise, also when nothing was appended.
  bool featureMatcher(cv::Mat& image1, cv::Mat& image2, cv::Rect rect1, cv::Rect rect2,
                      std::vector<cv::Point2f>& points1, std::vector<cv::Point2f>& points2,
                      int featureType);
  // Empties both lists and matches the whole images with the detectors of
  // the last `match` (made here as `match` makes them when there are none).
  bool featureMatcher(cv::Mat& image1, cv::Mat& image2, std::vector<cv::Point2f>& points1,
                      std::vector<cv::Point2f>& points2, int featureType);

  // Appends the mutually best-matching keypoint pairs.
  void getMatchPoints(cv::Mat& descriptors1, cv::Mat& descriptors2,
                      std::vector<cv::KeyPoint>& keypoints1, std::vector<cv::KeyPoint>& keypoints2,
                      std::vector<cv::Point2f>& points1, std::vector<cv::Point2f>& points2);

  // Keeps the pairs whose displacement, seen from eight points 200 and 220 px
  // around the origin, points within 4 degrees of the dominant direction.
  void filterPoints2(std::vector<cv::Point2f>& points1, std::vector<cv::Point2f>& points2);
  // Keeps the inliers of a RANSAC homography (3 px); fewer than 11 pairs
  // leave both lists empty.
  void filter(std::vector<cv::Point2f>& points1, std::vector<cv::Point2f>& points2);
  // Keeps the pairs whose 50 x 50 patches lie inside their images and
  // correlate (normalised cross-correlation) at 0.9 or more.
  void filterMatchPoints(cv::Mat& image1, cv::Mat& image2, std::vector<cv::Point2f>& points1,
                         std::vector<cv::Point2f>& points2);

  // Lucas-Kanade tracking of image1's corners into image2; APPENDS pairs.
  void klt(cv::Mat& image1, cv::Mat& image2, std::vector<cv::Point2f>& points1,
           std::vector<cv::Point2f>& points2);

 private:
  void createDetectors();

  int featureType_ = 0;
  cv::Ptr<cv::AKAZE> akaze_;
  cv::Ptr<cv::ORB> orb_;
  cv::Ptr<cv::BRISK> brisk_;
  cv::Ptr<cv::DescriptorMatcher> matcher_;
};

}  // namespace vlq
