// The video stitcher in process: a sink that fails mid-run fails the group
// and leaves nothing at the destination, and groups are taken in turn.

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "VideoJobSupport.h"
#include "editor/filter/mux_sink.h"
#include "model/StitchParam.h"
#include "stitcher/VideoStitcher.h"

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

}  // namespace
