#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "../support/TestSupport.h"
#include "model/HalvoGyroLeveling.h"

using namespace vlq::Stabilizer;

namespace {

constexpr double kPi = 3.141592653589793;

cv::Mat level(double gx, double gy, double gz, double ax, double ay, double az,
              FILTERTYPE filter) {
  auto reading = std::make_shared<vlq::halvo::GyroData>();
  *reading = {gx, gy, gz, ax, ay, az};
  testing::internal::CaptureStdout();
  cv::Mat m = HalvoGyroLeveling(reading, filter).getLevelingMatrix();
  testing::internal::GetCapturedStdout();
  return m;
}

void expectRotation(const cv::Mat& m) {
  ASSERT_EQ(m.type(), CV_32F);
  ASSERT_EQ(m.size(), cv::Size(3, 3));
  cv::Mat d;
  m.convertTo(d, CV_64F);
  EXPECT_LT(cv::norm(d * d.t(), cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-6);
  EXPECT_NEAR(cv::determinant(d), 1.0, 1e-6);
}

}  // namespace

TEST(HalvoGyroLevelingTest, ALevelReadingGivesTheIdentityForBothFilters) {
  const cv::Mat ekf = level(0, 0, 0, 0, 0, 1, FILTER_EKF);
  const cv::Mat mahony = level(0, 0, 0, 0, 0, 1, FILTER_MAHONY);
  expectRotation(ekf);
  EXPECT_LT(cv::norm(ekf, cv::Mat::eye(3, 3, CV_32F), cv::NORM_INF), 1e-6);
  EXPECT_EQ(cv::norm(ekf, mahony, cv::NORM_INF), 0.0);
}

TEST(HalvoGyroLevelingTest, LogsTheReading) {
  auto reading = std::make_shared<vlq::halvo::GyroData>();
  *reading = {0.5, -1, 2, 0.25, 0, 9.5};
  testing::internal::CaptureStdout();
  HalvoGyroLeveling(reading, FILTER_EKF).getLevelingMatrix();
  const auto info = halvo_test::logTexts(testing::internal::GetCapturedStdout(), "INFO");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("0.5;-1;2;0.25;0;9.5"), std::string::npos) << info[0];
}

// The accelerometer turned 10 degrees about the sensor's x axis. Convention 3
// flips the accelerometer's z, so the filter sees gravity turned -10 degrees
// about x; the panorama's fixed turn C = Rz(30 deg) on the left and its inverse
// on the right carry that axis to C * x = (cos 30, sin 30, 0).
TEST(HalvoGyroLevelingTest, ATiltAboutXBecomesTheSameTurnAboutTheTurnedAxis) {
  const double tilt = 10.0 * kPi / 180.0;
  const cv::Vec3d expected =
      cv::Vec3d(std::cos(kPi / 6), std::sin(kPi / 6), 0) * (-tilt);
  for (FILTERTYPE filter : {FILTER_EKF, FILTER_MAHONY}) {
    SCOPED_TRACE(filter);
    // The gyroscope of a one-sample reading has no effect.
    for (double rate : {0.0, 0.7}) {
      const cv::Mat m = level(rate, -rate, rate, 0, -std::sin(tilt), std::cos(tilt), filter);
      expectRotation(m);
      cv::Vec3d rotationVector;
      cv::Mat d;
      m.convertTo(d, CV_64F);
      cv::Rodrigues(d, rotationVector);
      EXPECT_LT(cv::norm(rotationVector - expected), 1e-6)
          << rotationVector << " vs " << expected;
    }
  }
}
