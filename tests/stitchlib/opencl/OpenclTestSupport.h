#pragma once
// Small helpers of the OpenCL suites: uploads, downloads and log capture.

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <string>

namespace vlq::test {

inline cv::UMat up(const cv::Mat& m) {
  cv::UMat u;
  m.copyTo(u);
  return u;
}

inline cv::Mat down(const cv::UMat& u) {
  cv::Mat m;
  u.copyTo(m);
  return m;
}

// Largest difference of any channel from a constant.
inline double maxDiff(const cv::Mat& m, double value) {
  cv::Mat d;
  cv::absdiff(m.reshape(1), cv::Scalar::all(value), d);
  return cv::norm(d, cv::NORM_INF);
}

// Rows within +-80 degrees of latitude.
inline cv::Range midLatitudes(int rows) {
  return cv::Range(static_cast<int>(std::ceil(rows * 10.0 / 180.0)),
                   static_cast<int>(std::floor(rows * 170.0 / 180.0)));
}

// PSNR and mean absolute difference per channel within +-80 degrees.
inline double psnr(const cv::Mat& a, const cv::Mat& b) {
  const cv::Range rows = midLatitudes(a.rows);
  return cv::PSNR(a.rowRange(rows), b.rowRange(rows));
}

inline double meanError(const cv::Mat& a, const cv::Mat& b) {
  const cv::Range rows = midLatitudes(a.rows);
  cv::Mat diff;
  cv::absdiff(a.rowRange(rows), b.rowRange(rows), diff);
  const cv::Scalar m = cv::mean(diff);
  return (m[0] + m[1] + m[2]) / 3.0;
}

// Runs f and returns what it wrote to standard output (the log).
template <typename F>
std::string capturedLog(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

}  // namespace vlq::test
