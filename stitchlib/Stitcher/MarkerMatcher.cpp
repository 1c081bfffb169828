/*
 * Turns two images into lists of corresponding points. Both whole-image entry points end in the
 * rectangle form, which runs the chosen detectors, pairs their descriptors both ways, passes the
 * pooled pairs through the three filters and shifts the survivors from rectangle to image
 * coordinates. The rectangle form makes no detectors itself, so a whole-image form has to run
 * first. OpenCV errors are caught on this path; klt is a separate route that uses neither
 * detectors nor filters and lets such errors through.
 */
#include "Stitcher/MarkerMatcher.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace vlq {

namespace {

constexpr size_t kMinPairs = 9;
// Demanded on entry to the homography step, while kMinPairs is tested after the last filter: of 11
// pairs that enter, the homography and the patch test may drop two between them.
constexpr size_t kMinHomographyPairs = 11;
constexpr int kPatch = 50;
constexpr int kHalfPatch = 25;
// Has to stay a float: 0.9f is slightly below 0.9, so a double 0.9 would turn that score away.
constexpr float kMinScore = 0.9f;  // a float score of exactly 0.9 passes

// Keeps pairs i where keep[i] holds.
void keepPairs(std::vector<cv::Point2f>& p1, std::vector<cv::Point2f>& p2,
               const std::vector<bool>& keep) {
  std::vector<cv::Point2f> k1, k2;
  for (size_t i = 0; i < p1.size(); ++i) {
    if (keep[i]) {
      k1.push_back(p1[i]);
      k2.push_back(p2[i]);
    }
  }
  p1.swap(k1);
  p2.swap(k2);
}

// One direction pass: the displacement seen from `shift`, rounded to whole
// degrees, must lie within 4 degrees of the histogram's mode.
void directionPass(std::vector<cv::Point2f>& p1, std::vector<cv::Point2f>& p2, cv::Point2f shift) {
  const float pi = 3.1415927f;
  std::vector<int> angle(p1.size());
  int histogram[360] = {0};
  for (size_t i = 0; i < p1.size(); ++i) {
    // Seen from (220, 0), a displacement p1 - p2 of (0, 0) lies at 180 degrees, (0, 15) at 176 and
    // (0, 20) at 175; with the mode at 180 the last is dropped. Horizontal shifts thus mainly
    // limit vertical scatter, and vertical shifts horizontal scatter.
    const cv::Point2f d = p1[i] - p2[i] - shift;
    // Adding 360 makes atan2's -180..180 positive, the extra 0.5 turns the truncation below into
    // rounding, and fmod keeps the index within 0..359: -90 gives 270.5 and bin 270, -0.4 gives
    // 0.1 and bin 0.
    const float deg = std::fmod(std::atan2(d.y, d.x) * 180.0f / pi + 360.5f, 360.0f);
    angle[i] = static_cast<int>(deg);
    ++histogram[angle[i]];
  }
  int mode = 0;
  for (int b = 1; b < 360; ++b) {
    if (histogram[b] > histogram[mode]) mode = b;  // strict: a tie keeps the lower bin
  }
  std::vector<bool> keep(p1.size());
  for (size_t i = 0; i < p1.size(); ++i) {
    int e = std::abs(angle[i] - mode);
    // The bins form a circle: angle 359 against mode 2 differs by 357, which becomes 3 and passes.
    if (e > 180) e = 360 - e;
    keep[i] = e <= 4;
  }
  keepPairs(p1, p2, keep);
}

}  // namespace

void MarkerMatcher::createDetectors() {
  akaze_ = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.001f, 4, 4,
                             cv::KAZE::DIFF_PM_G2);
  orb_ = cv::ORB::create(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
  brisk_ = cv::BRISK::create(30, 3, 1.0f);
  matcher_ = cv::DescriptorMatcher::create("BruteForce");
}

void MarkerMatcher::match(cv::Mat& image1, cv::Mat& image2, std::vector<cv::Point2f>& points1,
                          std::vector<cv::Point2f>& points2, int featureType) {
  points1.clear();
  points2.clear();
  try {
    createDetectors();
    const cv::Rect whole(0, 0, image1.cols, image1.rows);
    featureMatcher(image1, image2, whole, whole, points1, points2, featureType);
  } catch (const cv::Exception&) {
    // The rectangle form appends only at its end: the lists are still empty.
  }
}

bool MarkerMatcher::featureMatcher(cv::Mat& image1, cv::Mat& image2,
                                   std::vector<cv::Point2f>& points1,
                                   std::vector<cv::Point2f>& points2, int featureType) {
  points1.clear();
  points2.clear();
  try {
    if (!akaze_ || !orb_ || !brisk_ || !matcher_) createDetectors();
  } catch (const cv::Exception&) {
    return true;
  }
  const cv::Rect whole(0, 0, image1.cols, image1.rows);
  // The result is not looked at: a failed run appends nothing, so the lists stay empty and true is
  // returned all the same.
  featureMatcher(image1, image2, whole, whole, points1, points2, featureType);
  return true;
}

bool MarkerMatcher::featureMatcher(cv::Mat& image1, cv::Mat& image2, cv::Rect rect1,
                                   cv::Rect rect2, std::vector<cv::Point2f>& points1,
                                   std::vector<cv::Point2f>& points2, int featureType) {
  try {
    cv::Mat sub1 = image1(rect1);
    cv::Mat sub2 = image2(rect2);
    // Pairs collect here in rectangle coordinates, so a throw, such as from a rectangle reaching
    // outside its image, leaves the caller's lists as they were.
    std::vector<cv::Point2f> p1, p2;
    // Pairs each detector's descriptors among themselves before pooling the points, as descriptors
    // of different kinds cannot be compared.
    const auto detectAndPair = [&](const cv::Ptr<cv::Feature2D>& detector) {
      std::vector<cv::KeyPoint> k1, k2;
      cv::Mat d1, d2;
      detector->detectAndCompute(sub1, cv::noArray(), k1, d1);
      detector->detectAndCompute(sub2, cv::noArray(), k2, d2);
      getMatchPoints(d1, d2, k1, k2, p1, p2);
    };
    if (featureType == 0 || featureType == 1) detectAndPair(akaze_);
    if (featureType == 0) {
      detectAndPair(orb_);
      detectAndPair(brisk_);
    }
    filterPoints2(p1, p2);
    filter(p1, p2);
    // Takes the cut-outs, not the images, because the points still count from the rectangle
    // corners; a patch must therefore fit inside its rectangle.
    filterMatchPoints(sub1, sub2, p1, p2);
    if (p1.size() < kMinPairs) return true;
    for (size_t i = 0; i < p1.size(); ++i) {
      points1.emplace_back(rect1.x + p1[i].x, rect1.y + p1[i].y);
      points2.emplace_back(rect2.x + p2[i].x, rect2.y + p2[i].y);
    }
    return true;
  } catch (const cv::Exception&) {
    return false;
  }
}

void MarkerMatcher::getMatchPoints(cv::Mat& descriptors1, cv::Mat& descriptors2,
                                   std::vector<cv::KeyPoint>& keypoints1,
                                   std::vector<cv::KeyPoint>& keypoints2,
                                   std::vector<cv::Point2f>& points1,
                                   std::vector<cv::Point2f>& points2) {
  if (keypoints1.empty() || keypoints2.empty()) return;
  std::vector<cv::DMatch> forward, backward;
  matcher_->match(descriptors1, descriptors2, forward);
  matcher_->match(descriptors2, descriptors1, backward);
  for (const cv::DMatch& f : forward) {
    if (f.trainIdx < 0 || static_cast<size_t>(f.trainIdx) >= backward.size()) continue;
    // backward holds one match per descriptor of image 2, in their order, so trainIdx can index
    // it: if 3 picks 7, the pair stays only when backward[7] picks 3.
    if (backward[f.trainIdx].trainIdx != f.queryIdx) continue;
    points1.push_back(keypoints1[f.queryIdx].pt);
    points2.push_back(keypoints2[f.trainIdx].pt);
  }
}

void MarkerMatcher::filterPoints2(std::vector<cv::Point2f>& points1,
                                  std::vector<cv::Point2f>& points2) {
  static const cv::Point2f kShifts[] = {{220, 0}, {-220, 0}, {0, 220}, {0, -220},
                                        {200, 0}, {-200, 0}, {0, 200}, {0, -200}};
  // Each pass builds its histogram from the survivors of the pass before, so the order of the
  // shifts can change the result.
  for (const cv::Point2f& s : kShifts) directionPass(points1, points2, s);
}

void MarkerMatcher::filter(std::vector<cv::Point2f>& points1, std::vector<cv::Point2f>& points2) {
  std::vector<cv::Point2f> p1, p2;
  // Emptying the caller's lists first makes the early return below leave them empty.
  p1.swap(points1);
  p2.swap(points2);
  if (p1.size() < kMinHomographyPairs) return;
  std::vector<uchar> mask;
  cv::findHomography(p1, p2, cv::RANSAC, 3.0, mask);
  // A failed estimate leaves the mask empty or all zero: nothing survives.
  for (size_t i = 0; i < p1.size() && i < mask.size(); ++i) {
    if (mask[i]) {
      points1.push_back(p1[i]);
      points2.push_back(p2[i]);
    }
  }
}

void MarkerMatcher::filterMatchPoints(cv::Mat& image1, cv::Mat& image2,
                                      std::vector<cv::Point2f>& points1,
                                      std::vector<cv::Point2f>& points2) {
  const auto patch = [](const cv::Mat& image, cv::Point2f p, cv::Rect& r) {
    // The cast truncates toward zero, so a centre at 24.5 gives -0.5, becomes 0 and passes, while
    // 24 gives -1 and fails. In a 256-wide image 231.9 still fits (206 + 50 = 256) and 232 does
    // not.
    r = cv::Rect(static_cast<int>(p.x - kHalfPatch), static_cast<int>(p.y - kHalfPatch), kPatch,
                 kPatch);
    return r.x >= 0 && r.y >= 0 && r.x + kPatch <= image.cols && r.y + kPatch <= image.rows;
  };
  std::vector<bool> keep(points1.size(), false);
  cv::Mat score;
  for (size_t i = 0; i < points1.size(); ++i) {
    cv::Rect a, b;
    if (!patch(image1, points1[i], a) || !patch(image2, points2[i], b)) continue;
    // Image and template have the same size, so the score is a single float.
    cv::matchTemplate(image1(a), image2(b), score, cv::TM_CCORR_NORMED);
    keep[i] = score.at<float>(0, 0) >= kMinScore;
  }
  keepPairs(points1, points2, keep);
}

void MarkerMatcher::klt(cv::Mat& image1, cv::Mat& image2, std::vector<cv::Point2f>& points1,
                        std::vector<cv::Point2f>& points2) {
  const cv::Size window(31, 31);
  std::vector<cv::Mat> pyramid1, pyramid2;
  // The pyramids are padded for this window, so the tracking call below must not use a larger one.
  cv::buildOpticalFlowPyramid(image1, pyramid1, window, 3, true, cv::BORDER_REFLECT_101,
                              cv::BORDER_CONSTANT, true);
  cv::buildOpticalFlowPyramid(image2, pyramid2, window, 3, true, cv::BORDER_REFLECT_101,
                              cv::BORDER_CONSTANT, true);
  cv::Mat grey = image1;
  if (image1.channels() == 3) cv::cvtColor(image1, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Point2f> corners, tracked;
  cv::goodFeaturesToTrack(grey, corners, 200, 0.01, 10, cv::noArray(), 3, false, 0.04);
  if (corners.empty()) return;
  std::vector<uchar> status;
  std::vector<float> error;
  cv::calcOpticalFlowPyrLK(pyramid1, pyramid2, corners, tracked, status, error, window, 4,
                           cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 500,
                                            0.01),
                           0, 0.001);
  for (size_t i = 0; i < corners.size(); ++i) {
    const cv::Point2f& t = tracked[i];
    // Skips a corner that was lost or landed on or beyond the border; image1's size serves as the
    // limit in image2.
    if (status[i] && t.x > 0 && t.x < image1.cols && t.y > 0 && t.y < image1.rows) {
      points1.push_back(corners[i]);
      points2.push_back(t);
    }
  }
}

}  // namespace vlq
