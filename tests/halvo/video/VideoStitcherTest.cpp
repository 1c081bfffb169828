// The video stitcher in process: a sink that fails mid-run fails the group
// and leaves nothing at the destination, groups are taken in turn, and key
// frames come at least every two seconds and every 60 frames.

#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "VideoJobSupport.h"
#include "editor/filter/mux_sink.h"
#include "model/StitchParam.h"
#include "stitcher/VideoStitcher.h"
#include "TestFixtures.h"

namespace {

namespace fs = std::filesystem;

StitchParam paramsFor(const halvo_test::ScratchDir& dir, const video_test::VideoJob& job) {
  const std::string xml = dir.file("job.xml");
  halvo_test::writeFile(xml, job.xml());
  StitchParam param;
  EXPECT_TRUE(param.parseXml(xml));
  param.detectVideoInfo();
  return param;
}

TEST(VideoStitcher, ASinkThatFailsMidRunFailsTheGroupAndLeavesNoFile) {
  // 12 frames: the writes fail after the third packet, with frames still to come
  // (the group runs to its end either way, so longer clips only cost time).
  const std::string clips = video_test::clipFolder(12);
  halvo_test::ScratchDir dir("video-sink-failure");
  const auto job = video_test::jobOn(clips, dir.file("pano.mp4"));
  StitchParam param = paramsFor(dir, job);

  VideoStitcher stitcher;
  ASSERT_TRUE(stitcher.initWithParam(param));
  auto sink = stitcher.muxSink();
  ASSERT_TRUE(sink);
  auto run = std::async(std::launch::async, [&] { return stitcher.stitch(); });
  // Let frames reach the file, then make every later write fail.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (sink->VideoPacketsWritten() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(sink->VideoPacketsWritten(), 3);
  sink->Interrupt();
  EXPECT_EQ(run.get(), -1);
  EXPECT_FALSE(stitcher.cancelled());
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".mp4") << "left behind: " << entry.path();
  }
}

TEST(VideoStitcher, EachInitTakesTheNextGroupAndItsOwnOutput) {
  // Which group and file each init takes does not depend on length or size.
  const std::string clips = video_test::clipFolder(6);
  halvo_test::ScratchDir dir("video-groups");
  auto job = video_test::jobOn(clips, dir.file("pano.mp4"));
  job.width = 256;
  job.height = 128;
  StitchParam param = paramsFor(dir, job);
  // Two groups of the same clips, as the job driver hands them over.
  param.input.groups.push_back(param.input.groups[0]);

  VideoStitcher stitcher;
  for (int g = 0; g < 2; ++g) {
    param.output.dst = dir.file("pano_" + std::to_string(g) + ".mp4");
    ASSERT_TRUE(stitcher.initWithParam(param));
    EXPECT_EQ(stitcher.stitch(), 0);
    EXPECT_TRUE(fs::exists(param.output.dst));
  }
  // A third init has no group left.
  EXPECT_FALSE(stitcher.initWithParam(param));
}

// The fixture's six-frame clips re-encoded at `rate` frames a second (x264
// without B-frames, so the rate is exact), made once per build.
std::string clipsAt(int rate) {
  const std::string source = video_test::clipFolder(6);
  const std::string name =
      halvo_test::fixtureName("video/clips6-rate", {source, std::to_string(rate)}, ".d");
  return halvo_test::sharedFixture(name, [&](const std::string& path) {
    fs::create_directories(path);
    for (int i = 0; i < 6; ++i) {
      const std::string lens = "/lens_" + std::to_string(i) + ".mp4";
      if (!halvo_test::runToolQuietly(
              "ffmpeg", {"-nostdin", "-v", "error", "-y", "-r", std::to_string(rate), "-i",
                         source + lens, "-frames:v", "6", "-an", "-c:v", "libx264", "-bf", "0",
                         "-pix_fmt", "yuv420p", path + lens})) {
        return false;
      }
    }
    return true;
  });
}

// The key frame interval x264 was given, from the settings it writes into
// the stream ("... keyint=60 ..."); -1 when there is none.
int encodedKeyInterval(const std::string& path) {
  const std::string bytes = halvo_test::readFile(path);
  const size_t at = bytes.find(" keyint=");
  if (at == std::string::npos) return -1;
  return std::atoi(bytes.c_str() + at + 8);
}

// One flag per video packet: whether it is a key frame.
std::vector<bool> keyFrames(const halvo_test::ScratchDir& dir, const std::string& path) {
  const auto probe = halvo_test::runProcess(
      "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags", "-of",
                  "csv=p=0", path},
      dir.file("flags.txt"));
  std::vector<bool> flags;
  std::istringstream lines(probe.output);
  std::string line;
  while (std::getline(lines, line)) flags.push_back(!line.empty() && line[0] == 'K');
  return flags;
}

TEST(VideoStitcher, KeyFramesEveryTwoSecondsAndAtMostEvery60Frames) {
  const struct {
    int rate;
    int interval;
  } rows[] = {{2, 4}, {50, 60}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rate);
    const std::string clips = clipsAt(row.rate);
    ASSERT_FALSE(clips.empty());
    halvo_test::ScratchDir dir("video-gop");
    auto job = video_test::jobOn(clips, dir.file("pano.mp4"));
    job.width = 256;
    job.height = 128;
    StitchParam param = paramsFor(dir, job);
    VideoStitcher stitcher;
    ASSERT_TRUE(stitcher.initWithParam(param));
    ASSERT_EQ(stitcher.stitch(), 0);
    EXPECT_EQ(encodedKeyInterval(job.dst), row.interval);
    const std::vector<bool> keys = keyFrames(dir, job.dst);
    ASSERT_EQ(keys.size(), 6u);
    EXPECT_TRUE(keys[0]);
    // Two seconds at 2 frames a second: frame 4 starts the second GOP.
    if (row.interval < 6) EXPECT_TRUE(keys[row.interval]);
  }
}

}  // namespace
