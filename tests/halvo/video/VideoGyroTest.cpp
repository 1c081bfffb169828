// Gyro stabilisation in a real video job: every frame is the gyro-off frame
// turned by the stabiliser's rotation for that frame's time.

#include <gtest/gtest.h>

#include "GyroFiles.h"
#include "VideoJobSupport.h"
#include "model/HalvoStabilizer.h"

namespace {

using halvo_test::ScratchDir;

constexpr double kTimeOffset = 10.0;

// A steady turn of 1 rad/s about the sensor's z from just before the first
// frame on, level, 200 samples a second.
std::string writeTurn(const ScratchDir& dir) {
  gyro_test::GyroFileBuilder file;
  for (int i = 0; i <= 400; ++i) file.record2(kTimeOffset - 0.5 + i * 0.005, 0, 0, 1.0, 0, 0, 1);
  const std::string path = dir.file("turn.gyro");
  halvo_test::writeFile(path, file.bytes());
  return path;
}

std::string gyroElement(const std::string& path, bool enable) {
  return std::string("<gyro version=\"2\" filter=\"ekf\" enable=\"") + (enable ? "true" : "false") +
         "\"><timeOffset>" + std::to_string(kTimeOffset) + "</timeOffset><files><file>" + path +
         "</file></files></gyro>";
}

TEST(VideoGyro, EachFrameIsTheGyroOffFrameTurnedByItsRotation) {
  // Six frames: from the second frame on the turn tells the stabilised frame
  // from the unturned and the oppositely turned one; each frame costs a blend.
  const std::string clips = video_test::clipFolder(6);
  ScratchDir dir("video-gyro");
  const std::string gyro = writeTurn(dir);

  auto off = video_test::jobOn(clips, dir.file("off.mp4"));
  off.gyro = gyroElement(gyro, false);
  auto on = video_test::jobOn(clips, dir.file("on.mp4"));
  on.gyro = gyroElement(gyro, true);
  const auto offResult = video_test::runJob(dir, off, "off");
  ASSERT_EQ(offResult.exitStatus, 0) << offResult.output;
  const auto onResult = video_test::runJob(dir, on, "on");
  ASSERT_EQ(onResult.exitStatus, 0) << onResult.output;

  const auto offFrames = video_test::decodeFrames(off.dst, 1024, 512);
  const auto onFrames = video_test::decodeFrames(on.dst, 1024, 512);
  ASSERT_EQ(offFrames.size(), 6u);
  ASSERT_EQ(onFrames.size(), 6u);

  // With gyro use switched off the files change nothing: the plain job.
  auto plain = video_test::jobOn(clips, dir.file("plain.mp4"));
  ASSERT_EQ(video_test::runJob(dir, plain, "plain").exitStatus, 0);
  const auto plainFrames = video_test::decodeFrames(plain.dst, 1024, 512);
  ASSERT_EQ(plainFrames.size(), 6u);
  EXPECT_EQ(cv::norm(plainFrames[3], offFrames[3], cv::NORM_INF), 0);

  // The stabiliser as the blend filter drives it: first packet at 0 s.
  HalvoStabilizer stabilizer(vlq::Stabilizer::GYROTYPE(3), vlq::Stabilizer::FILTERTYPE(4));
  ASSERT_TRUE(stabilizer.gyroManager->load(gyro, true, 2));
  stabilizer.baseTime = kTimeOffset;
  stabilizer.seek(kTimeOffset);
  for (int k = 0; k < 6; ++k) {
    const long long ms = (k * 1000 + 15) / 30;  // pts of frame k in ms, rounded as FFmpeg does
    stabilizer.feedToTimestamp(ms / 1000.0 + kTimeOffset);
    vlq::Matrix3x3d predicted;
    stabilizer.gyroStabilizer->getPredictedMatrix(&predicted, 0.0);
    const cv::Mat rotation = HalvoStabilizer::predictedMatrx2RotationMat(predicted);
    cv::Matx33d r;
    cv::Mat(rotation).convertTo(cv::Mat(r.rows, r.cols, CV_64F, r.val), CV_64F);
    if (k % 2 != 1) continue;
    SCOPED_TRACE("frame " + std::to_string(k));
    const cv::Mat expected = video_test::rotatePanorama(offFrames[k], r);
    EXPECT_GE(video_test::psnrWithinLatitude(onFrames[k], expected, 70.0), 30.0);
    // Neither the unturned frame nor the opposite turn would pass.
    EXPECT_LT(video_test::psnrWithinLatitude(onFrames[k], offFrames[k], 70.0), 25.0);
    EXPECT_LT(video_test::psnrWithinLatitude(onFrames[k], video_test::rotatePanorama(offFrames[k], r.t()), 70.0), 25.0);
  }
}

}  // namespace
