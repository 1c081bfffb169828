#pragma once
// Synthetic seam strips for the flow tests.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace flow_test {

// Smooth random BGRA texture, opaque, reproducible.
inline cv::Mat texture(cv::Size size, uint64_t seed = 7, double blurSigma = 3.0) {
  cv::Mat noise(size, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), blurSigma);
  // Stretch the contrast the blur took away.
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  cv::Mat bgra;
  cv::cvtColor(noise, bgra, cv::COLOR_BGR2BGRA);
  return bgra;
}

// I0 and I1 = I0 shifted by (`shift`, `shiftY`) pixels (both cut from one
// larger texture), so the true flow from I0 to I1 is (+shift, +shiftY).
struct ShiftedPair {
  cv::Mat I0;
  cv::Mat I1;
};

inline ShiftedPair shiftedPair(cv::Size size, int shift, uint64_t seed = 7, int shiftY = 0) {
  const cv::Mat wide =
      texture(cv::Size(size.width + std::abs(shift), size.height + std::abs(shiftY)), seed);
  const cv::Point origin1(std::max(0, -shift), std::max(0, -shiftY));
  ShiftedPair pair;
  pair.I0 = wide(cv::Rect(origin1 + cv::Point(shift, shiftY), size)).clone();
  pair.I1 = wide(cv::Rect(origin1, size)).clone();
  return pair;
}

inline void setAlpha(cv::Mat& bgra, uchar alpha) {
  cv::Mat channel(bgra.size(), CV_8U, cv::Scalar(alpha));
  cv::insertChannel(channel, bgra, 3);
}

inline float median(std::vector<float> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Median of each flow component away from the borders.
inline cv::Point2f interiorMedian(const cv::Mat& flow, int margin = 20) {
  std::vector<float> dx, dy;
  for (int y = margin; y < flow.rows - margin; ++y) {
    for (int x = margin; x < flow.cols - margin; ++x) {
      const cv::Point2f f = flow.at<cv::Point2f>(y, x);
      dx.push_back(f.x);
      dy.push_back(f.y);
    }
  }
  return cv::Point2f(median(dx), median(dy));
}

inline double maxAbsDifference(const cv::Mat& a, const cv::Mat& b) {
  return cv::norm(a, b, cv::NORM_INF);
}

}  // namespace flow_test
