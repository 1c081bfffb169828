/*
 * Finds matching points between images with a choice of OpenCV detectors. The named pairwise
 * functions take a detector and ratio from pairMatcher and hand them to matchImagePair, which
 * detects, describes and filters through mutualRatioMatches. The multi-image overloads go past
 * that table and pass a detector and a mask erosion size to detectAndMatchRingFeatures.
 */
#include "AutoCalib/FeatureMatchers.h"

#include "AutoCalib/MultiCamAutoCalib.h"

namespace {

cv::Ptr<cv::Feature2D> brisk() { return cv::BRISK::create(30, 3, 1.0f); }

cv::Ptr<cv::Feature2D> akaze() {
  return cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.001f, 4, 4, cv::KAZE::DIFF_PM_G2);
}

}  // namespace

PairMatcher pairMatcher(PairDetector kind) {
  switch (kind) {
    case PairDetector::ORB:
      return {cv::ORB::create(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20), 0.75f};
    case PairDetector::BRISK:
    case PairDetector::FREAK:  // no FREAK here: BRISK stands in
      return {brisk(), 0.75f};
    case PairDetector::AKAZE:
      return {akaze(), 0.75f};
    case PairDetector::SURF:
      return {surfSubstitute(), 0.7f};
    case PairDetector::SIFT:
      return {cv::SIFT::create(0, 3, 0.04, 10, 1.6), 0.75f};
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; without it
  // the function would end with no return value.
  return {brisk(), 0.75f};
}

int matchImagePair(const PairMatcher& matcher, const cv::Mat& first, const cv::Mat& second,
                   PointPairs& pairs) {
  std::vector<cv::KeyPoint> keypoints[2];
  cv::Mat descriptors[2];
  matcher.detector->detectAndCompute(first, cv::noArray(), keypoints[0], descriptors[0]);
  matcher.detector->detectAndCompute(second, cv::noArray(), keypoints[1], descriptors[1]);
  // The first image is the query side, so queryIdx indexes keypoints[0] and trainIdx keypoints[1].
  // The 1 only fills imgIdx, which this loop does not read. An image without descriptors gives no
  // matches, and pairs stays as it was.
  for (const cv::DMatch& m : mutualRatioMatches(descriptors[0], descriptors[1], 1, matcher.ratio)) {
    pairs.emplace_back(keypoints[0][m.queryIdx].pt, keypoints[1][m.trainIdx].pt);
  }
  return 0;
}

int detectAndMatchORBFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs) {
  return matchImagePair(pairMatcher(PairDetector::ORB), first, second, pairs);
}

int detectAndMatchBRISKFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs) {
  return matchImagePair(pairMatcher(PairDetector::BRISK), first, second, pairs);
}

int detectAndMatchAKAZEFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs) {
  return matchImagePair(pairMatcher(PairDetector::AKAZE), first, second, pairs);
}

int detectAndMatchFREAKFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs) {
  return matchImagePair(pairMatcher(PairDetector::FREAK), first, second, pairs);
}

int detectAndMatchSURFFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs) {
  return matchImagePair(pairMatcher(PairDetector::SURF), first, second, pairs);
}

int detectAndMatchSIFTFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs) {
  return matchImagePair(pairMatcher(PairDetector::SIFT), first, second, pairs);
}

int detectAndMatchBRISKFeatures(const std::vector<cv::Mat>& images,
                                std::vector<std::vector<cv::KeyPoint>>& keypoints,
                                std::vector<std::vector<cv::DMatch>>& matches, float r) {
  // Here r is a margin, not the ratio itself: matchRingDescriptors compares with 1 - r, so 0.3
  // asks for a nearest distance below 0.7 of the second.
  return detectAndMatchRingFeatures(*brisk(), 13, images, keypoints, matches, r);
}

int detectAndMatchAKAZEFeatures(const std::vector<cv::Mat>& images,
                                std::vector<std::vector<cv::KeyPoint>>& keypoints,
                                std::vector<std::vector<cv::DMatch>>& matches, float r) {
  return detectAndMatchRingFeatures(*akaze(), 11, images, keypoints, matches, r);
}
