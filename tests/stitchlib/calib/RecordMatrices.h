#pragma once
// Shared by the record suites: a pose's matrices as cv::Matx33d, and the two
// real types every record comes in.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "AutoCalib/CameraParams.h"

namespace calib_test {

using RealTypes = ::testing::Types<float, double>;

template <typename T>
cv::Matx33d toMatx(const T* R) {
  cv::Matx33d out;
  for (int i = 0; i < 9; ++i) out.val[i] = R[i];
  return out;
}

template <typename T>
cv::Matx33d rotationOf(const tagExtrincParams<T>& pose) {
  T R[9];
  pose.getRotation(R);
  return toMatx(R);
}

template <typename T>
cv::Matx33d refinedOf(const tagExtrincParams<T>& pose, int lensType, int version) {
  T R[9];
  pose.getRefinedRotation(R, lensType, version);
  return toMatx(R);
}

}  // namespace calib_test
