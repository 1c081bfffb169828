#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <opencv2/core.hpp>

#include "../support/TestSupport.h"
#include "GyroFiles.h"
#include "model/HalvoStabilizer.h"

using gyro_test::GyroFileBuilder;
using namespace vlq::Stabilizer;

namespace {

void expectMatNear(const cv::Mat& actual, const cv::Matx33d& expected, double tol) {
  ASSERT_EQ(actual.type(), CV_32F);
  ASSERT_EQ(actual.rows, 3);
  ASSERT_EQ(actual.cols, 3);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(actual.at<float>(r, c), expected(r, c), tol) << "(" << r << "," << c << ")";
    }
  }
}

cv::Matx33d rotZ(double a) {
  return cv::Matx33d(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
}

cv::Mat rotationNow(HalvoStabilizer& s) {
  vlq::Matrix3x3d m;
  s.gyroStabilizer->getPredictedMatrix(&m, 0.0);
  return HalvoStabilizer::predictedMatrx2RotationMat(m);
}

// 0.5 rad/s about the camera's z for 2 s at 100 Hz from t = 100 s, level, in
// the default axis convention (accelerometer z reads +1 when level).
std::string writeTurningFile(const halvo_test::ScratchDir& dir) {
  GyroFileBuilder file;
  for (int i = 0; i <= 200; ++i) {
    file.record2(100.0 + i * 0.01, 0, 0, 0.5, 0, 0, 1);
  }
  const std::string path = dir.file("turn.bin");
  halvo_test::writeFile(path, file.bytes());
  return path;
}

}  // namespace

TEST(HalvoStabilizerTest, TurnMatrixOfTheIdentity) {
  vlq::Matrix3x3d identity;
  identity.setIdentity();
  const cv::Mat c = HalvoStabilizer::predictedMatrx2RotationMat(identity);
  expectMatNear(c, cv::Matx33d(0.866025, -0.5, 0, 0.5, 0.866025, 0, 0, 0, 1), 5e-7);
}

// Both filters the parameter file offers follow the same recording to the
// same rotation: one radian of yaw, seen as Rz(-1) by the blender.
TEST(HalvoStabilizerTest, FollowsAZRotationFrameByFrame) {
  halvo_test::ScratchDir dir("stabilizer-turn");
  const std::string path = writeTurningFile(dir);
  for (FILTERTYPE filter : {FILTER_EKF, FILTER_MAHONY}) {
    SCOPED_TRACE(filter);
    testing::internal::CaptureStdout();
    HalvoStabilizer s(GYROTYPE_3, filter);
    ASSERT_TRUE(s.gyroManager->load(path, true, 2));
    s.baseTime = 99.5;
    s.seek(s.baseTime);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("use gyro filter:" + std::to_string(filter)), std::string::npos);
    EXPECT_NE(output.find("jump to :100.000000\n"), std::string::npos) << output;

    // Frames before the first sample feed nothing.
    s.feedToTimestamp(99.9);
    EXPECT_TRUE(s.gyroManager->peekNext());
    expectMatNear(rotationNow(s), rotZ(0), 1e-6);

    // 30 fps frames up to t = 102 s.
    for (int frame = 0; frame <= 75; ++frame) {
      s.feedToTimestamp(s.baseTime + frame / 30.0);
    }
    EXPECT_FALSE(s.gyroManager->peekNext());
    expectMatNear(rotationNow(s), rotZ(-1.0), 1e-4);

    // Later frames feed nothing new.
    s.feedToTimestamp(200.0);
    expectMatNear(rotationNow(s), rotZ(-1.0), 1e-4);
  }
}

TEST(HalvoStabilizerTest, SeekRestartsTheFilterFromTheChosenSample) {
  halvo_test::ScratchDir dir("stabilizer-seek");
  const std::string path = writeTurningFile(dir);
  testing::internal::CaptureStdout();
  HalvoStabilizer s(GYROTYPE_3, FILTER_EKF);
  ASSERT_TRUE(s.gyroManager->load(path, true, 2));
  s.baseTime = 100.0;
  s.seek(100.0);
  s.feedToTimestamp(102.0);
  auto before = s.gyroStabilizer;
  s.seek(101.005);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("jump to :101.000000\n"), std::string::npos) << output;
  EXPECT_NE(s.gyroStabilizer, before);
  EXPECT_EQ(s.baseTime, 100.0);

  // The sample at 101 s initialises the new filter; 100 intervals remain.
  s.feedToTimestamp(102.0);
  expectMatNear(rotationNow(s), rotZ(-0.5), 1e-4);
}
