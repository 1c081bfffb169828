// Single-frame capture: the key frame at or before the time as the ffmpeg tool
// decodes it, the two progress lines, and empty images for what is not video.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "media/media_util.h"
#include "support/TestSupport.h"
#include "test_clips.h"

namespace {

using vlq::test::LogCapture;

// Frame `index` of the clip as the ffmpeg tool decodes it to BGR.
cv::Mat ToolFrame(const std::string& clip, int index, int width, int height) {
  const std::string raw = vlq::test::ScratchPath("frame_" + std::to_string(index) + "_" +
                                                 std::to_string(width) + ".bgr");
  EXPECT_TRUE(vlq::test::RunFFmpegTool({"-v", "error", "-y", "-i", clip, "-vf",
                                        "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1",
                                        "-pix_fmt", "bgr24", "-f", "rawvideo", raw}));
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != static_cast<size_t>(width) * height * 3) return cv::Mat();
  return cv::Mat(height, width, CV_8UC3, bytes.data()).clone();
}

double WorstDifference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double worst = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  return worst;
}

TEST(MediaUtilTest, CapturesTheKeyFrameAtOrBeforeTheTime) {
  // 2 s at 30 fps with a key frame every 15 frames: 1300 ms falls back to the
  // key frame at 1000 ms (frame 30).
  const std::string clip = vlq::test::H264AacMp4();
  cv::Mat image;
  std::string output;
  {
    LogCapture log;
    image = MediaUtil::capture(clip, 1300);
    output = log.Text();
  }
  ASSERT_EQ(image.type(), CV_8UC3);
  ASSERT_EQ(image.size(), cv::Size(160, 120));
  EXPECT_EQ(halvo_test::plainLines(output),
            (std::vector<std::string>{"get captured image:" + clip + "; time:1300ms", "get scaled image"}));

  const cv::Mat key_frame = ToolFrame(clip, 30, 160, 120);
  ASSERT_FALSE(key_frame.empty());
  EXPECT_LE(WorstDifference(image, key_frame), 2);
  // Not the picture at the exact time.
  const cv::Mat exact = ToolFrame(clip, 39, 160, 120);
  ASSERT_FALSE(exact.empty());
  EXPECT_GT(WorstDifference(image, exact), 2);

  LogCapture quiet;
  const cv::Mat again = MediaUtil::capture(clip, 1300);
  ASSERT_EQ(again.size(), image.size());
  EXPECT_EQ(cv::countNonZero(again.reshape(1) != image.reshape(1)), 0);
}

TEST(MediaUtilTest, RowsOfAWidthOffTheAlignmentCarryNoPadding) {
  const std::string clip = vlq::test::ScratchPath("width_100.mp4");
  ASSERT_TRUE(vlq::test::RunFFmpegTool({"-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=100x60:rate=30:duration=0.2", "-c:v", "libx264",
                                        "-pix_fmt", "yuv420p", clip}));
  LogCapture log;
  const cv::Mat image = MediaUtil::capture(clip, 0);
  ASSERT_EQ(image.size(), cv::Size(100, 60));
  EXPECT_TRUE(image.isContinuous());
  const cv::Mat expected = ToolFrame(clip, 0, 100, 60);
  ASSERT_FALSE(expected.empty());
  EXPECT_LE(WorstDifference(image, expected), 2);
}

TEST(MediaUtilTest, WhatIsNotVideoGivesAnEmptyImageAndNoProgressLines) {
  const std::vector<std::string> inputs = {vlq::test::ScratchPath("missing.mp4"), vlq::test::AudioOnlyM4a(),
                                           vlq::test::GarbageMp4()};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    LogCapture log;
    EXPECT_TRUE(MediaUtil::capture(input, 500).empty());
    // FFmpeg's own log lines end in a line break of their own: blank lines.
    for (const auto& line : halvo_test::plainLines(log.Text())) EXPECT_EQ(line, "");
  }
}

}  // namespace
