// Gyro stabilisation in a real video job: every frame is the gyro-off frame
// turned by the stabiliser's rotation for that frame's time.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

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

// Gyro data that cannot steer the video fails the job before the first frame
// with one ERROR that names the file and the fault, instead of an unstabilised
// video reported as a success.
TEST(VideoGyro, UnusableGyroDataFailsTheJobBeforeTheFirstFrame) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A usable file but for what the row changes: 200 samples a second around
  // the clip's time on the gyro clock.
  auto samples = [](std::function<void(int, gyro_test::GyroFileBuilder&)> one) {
    gyro_test::GyroFileBuilder file;
    for (int i = 0; i < 100; ++i) one(i, file);
    return file.bytes();
  };
  auto level = [&](int i, gyro_test::GyroFileBuilder& f) { f.record2(kTimeOffset + i * 0.005, 0, 0, 0.1, 0, 0, 1); };
  struct Case {
    std::string name;
    std::string bytes;            // the gyro file's content; unused when `path` is set
    std::string path;             // "%dir%" for the scratch folder itself
    std::string offset = std::to_string(kTimeOffset);
    bool blamesParamFile = false;  // the ERROR names the parameter file, not the gyro file
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", "", "absent.gyro", std::to_string(kTimeOffset), false, "does not exist"},
      {"folder", "", "%dir%", std::to_string(kTimeOffset), false, "folder"},
      {"empty", "", "", std::to_string(kTimeOffset), false, "empty"},
      {"garbage", std::string(4000, 'x'), "", std::to_string(kTimeOffset), false, "no whole gyro record"},
      {"nan rate",
       samples([&](int i, auto& f) {
         if (i == 40) f.record2(kTimeOffset + i * 0.005, 0, nan, 0, 0, 0, 1); else level(i, f);
       }),
       "", std::to_string(kTimeOffset), false, "sample 40: a gyroscope rate is not a finite number"},
      {"inf rate",
       samples([&](int i, auto& f) {
         if (i == 7) f.record2(kTimeOffset + i * 0.005, inf, 0, 0, 0, 0, 1); else level(i, f);
       }),
       "", std::to_string(kTimeOffset), false, "sample 7: a gyroscope rate is not a finite number"},
      {"minus inf rate",
       samples([&](int i, auto& f) {
         if (i == 9) f.record2(kTimeOffset + i * 0.005, 0, 0, -inf, 0, 0, 1); else level(i, f);
       }),
       "", std::to_string(kTimeOffset), false, "sample 9: a gyroscope rate is not a finite number"},
      {"nan time",
       samples([&](int i, auto& f) { if (i == 3) f.record2(nan, 0, 0, 0, 0, 0, 1); else level(i, f); }),
       "", std::to_string(kTimeOffset), false, "sample 3: its timestamp is not a finite number"},
      {"time backwards",
       samples([&](int i, auto& f) {
         if (i == 50) f.record2(kTimeOffset - 5, 0, 0, 0, 0, 0, 1); else level(i, f);
       }),
       "", std::to_string(kTimeOffset), false, "sample 50: time runs backwards"},
      {"nan time offset", samples(level), "", "nan", true, "timeOffset nan is not a finite number"},
      {"absurd time offset", samples(level), "", "1e12", false, "no sample falls within it"},
      // The clips last 0.2 s: samples must cover them, not only touch them.
      {"0.04 s of samples",
       [&] {
         gyro_test::GyroFileBuilder f;
         for (int i = 0; i < 5; ++i) f.record2(kTimeOffset + i * 0.01, 0, 0, 0.1, 0, 0, 1);
         return f.bytes();
       }(),
       "", std::to_string(kTimeOffset), false, "the samples do not cover it"},
      {"a single sample", gyro_test::GyroFileBuilder().record2(kTimeOffset, 0, 0, 0.1, 0, 0, 1).bytes(), "",
       std::to_string(kTimeOffset), false, "it holds a single sample"},
      {"cut last record", samples(level).substr(0, 100 * 64 - 20), "", std::to_string(kTimeOffset), false,
       "its last record is cut short"},
      {"no gravity", samples([&](int i, auto& f) { f.record2(kTimeOffset + i * 0.005, 0, 0, 0.1, 0, 0, 0); }), "",
       std::to_string(kTimeOffset), false, "the accelerometer reads zero in every sample"},
      {"time offset not a number", samples(level), "", "abc", true, "timeOffset \"abc\" is not a number"},
      {"empty time offset", samples(level), "", "", true, "timeOffset \"\" is not a number; it is required"},
  };
  const std::string clips = video_test::clipFolder(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-gyro-unusable");
    std::string gyro = c.path == "%dir%" ? dir.path() : dir.file(c.path.empty() ? "rig.gyro" : c.path);
    if (c.path.empty()) halvo_test::writeFile(gyro, c.bytes);
    auto job = video_test::jobOn(clips, dir.file("pano.mp4"));
    job.width = 256;
    job.height = 128;
    job.gyro = "<gyro version=\"2\" filter=\"ekf\"><timeOffset>" + c.offset + "</timeOffset><files><file>" + gyro +
               "</file></files></gyro>";
    const auto result = video_test::runJob(dir, job, "job");
    EXPECT_EQ(result.exitStatus, 255) << result.output;
    // One ERROR names the file and the fault (the probe's "bsf_init" lines
    // come before it).
    const auto errors = halvo_test::logTexts(result.output, "ERROR");
    const std::string named = c.blamesParamFile ? dir.file("job.xml") : gyro;
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& e) {
                              return e.find(named + ":") != std::string::npos && e.find(c.reason) != std::string::npos;
                            }),
              1)
        << result.output;
    EXPECT_EQ(result.output.find("Pipe prepare over;"), std::string::npos) << "the pipe was built";
    EXPECT_FALSE(std::filesystem::exists(job.dst));
  }
  // Without gyroData nothing stands in for the time offset: the ERROR says it is required.
  ScratchDir dir("video-gyro-no-offset");
  auto job = video_test::jobOn(clips, dir.file("pano.mp4"));
  job.gyro = "<gyro version=\"2\"><files><file>" + dir.file("rig.gyro") + "</file></files></gyro>";
  const auto result = video_test::runJob(dir, job, "job");
  EXPECT_EQ(result.exitStatus, 255) << result.output;
  const auto errors = halvo_test::logTexts(result.output, "ERROR");
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& e) {
                            return e.find("failed to parse gyro timeoffset: a gyro element without gyroData "
                                          "requires a timeOffset element") != std::string::npos;
                          }),
            1)
      << result.output;
}

}  // namespace
