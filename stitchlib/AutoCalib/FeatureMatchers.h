#pragma once
// Feature matching between images with other detectors than the
// calibration's, for callers outside the calibration path.
//
// Pairwise matchers (first image, second image, pairs): detect and describe
// each image whole, match both ways (L2 for every descriptor, the binary
// ones too), keep mutual best matches that pass the ratio test, and append
// (point in the first image, point in the second) in the first image's
// keypoint order; the list is not cleared. Always 0; OpenCV's errors (an
// image type a detector does not take) are its exceptions.
//
// Multi-image matchers: detectAndMatchSURFFeatures of the calibration with
// BRISK (13 x 13 mask erosion) or AKAZE (11 x 11).
//
// This OpenCV lacks SURF and FREAK: the SURF member runs the calibration's
// SIFT with SURF's ratio 0.7, and the FREAK member runs BRISK with the BRISK
// member's settings (FREAK only describes; BRISK is its binary, scale- and
// rotation-normalised relative), so it gives the BRISK member's pairs.

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <utility>
#include <vector>

using PointPairs = std::vector<std::pair<cv::Point_<float>, cv::Point_<float>>>;

int detectAndMatchORBFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs);
int detectAndMatchBRISKFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs);
int detectAndMatchAKAZEFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs);
int detectAndMatchFREAKFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs);
int detectAndMatchSURFFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs);
int detectAndMatchSIFTFeatures(const cv::Mat& first, const cv::Mat& second, PointPairs& pairs);

int detectAndMatchBRISKFeatures(const std::vector<cv::Mat>& images,
                                std::vector<std::vector<cv::KeyPoint>>& keypoints,
                                std::vector<std::vector<cv::DMatch>>& matches, float r);
int detectAndMatchAKAZEFeatures(const std::vector<cv::Mat>& images,
                                std::vector<std::vector<cv::KeyPoint>>& keypoints,
                                std::vector<std::vector<cv::DMatch>>& matches, float r);

// What tells the pairwise members apart.
enum class PairDetector { ORB, BRISK, AKAZE, FREAK, SURF, SIFT };
struct PairMatcher {
  cv::Ptr<cv::Feature2D> detector;
  float ratio;
};
PairMatcher pairMatcher(PairDetector kind);
// The pairwise procedure with any detector and ratio.
int matchImagePair(const PairMatcher& matcher, const cv::Mat& first, const cv::Mat& second,
                   PointPairs& pairs);
