#pragma once
// Small helpers of the OpenCL suites: uploads, downloads and log capture.

#include <gtest/gtest.h>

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

// Runs f and returns what it wrote to standard output (the log).
template <typename F>
std::string capturedLog(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

}  // namespace vlq::test
