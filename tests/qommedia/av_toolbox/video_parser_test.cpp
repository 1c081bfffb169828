/*
 * Asks VideoParser for the picture at a given time and checks which one comes back, or that -1
 * does when there is none. Each test opens its own parser before asking for a screenshot.
 */
#include "av_toolbox/video_parser.h"

#include <gtest/gtest.h>

#include "av_toolbox/ffmpeg_util.h"
#include "test_clips.h"

namespace vlq {
namespace {

class VideoParserTest : public ::testing::Test {
 protected:
  void SetUp() override { InitFFmpeg(); }
};

// The clip has a key frame every 15 frames at 30 fps: 0, 500, 1000, 1500 ms.
TEST_F(VideoParserTest, ScreenshotIsTheKeyFrameAtOrBeforeTheTime) {
  VideoParser parser(test::H264AacMp4());
  ASSERT_TRUE(parser.Open());
  // With a key frame every 500 ms the expected time is at_ms rounded down to a multiple of 500, so
  // 1200 gives 1000. Going from 1999 back to 400 makes the same open parser step backwards.
  const struct {
    int64_t at_ms;
    int64_t key_ms;
  } cases[] = {{0, 0}, {499, 0}, {500, 500}, {1200, 1000}, {1999, 1500}, {400, 0}};
  for (const auto& c : cases) {
    std::shared_ptr<AVFrame> frame;
    ASSERT_EQ(parser.ScreenshotAt(c.at_ms, frame), 0) << c.at_ms;
    ASSERT_TRUE(frame);
    EXPECT_NEAR(frame->pts, c.key_ms, 1) << "asked for " << c.at_ms << " ms";
    EXPECT_TRUE(frame->key_frame);
    EXPECT_EQ(frame->width, 160);
    EXPECT_EQ(frame->height, 120);
  }
}

TEST_F(VideoParserTest, AudioOnlyFileHasNoScreenshot) {
  VideoParser parser(test::AudioOnlyM4a());
  ASSERT_TRUE(parser.Open());
  std::shared_ptr<AVFrame> frame;
  EXPECT_EQ(parser.ScreenshotAt(500, frame), -1);
  EXPECT_FALSE(frame);
}

TEST_F(VideoParserTest, MissingFileDoesNotOpen) {
  VideoParser parser("/nonexistent/clip.mp4");
  EXPECT_FALSE(parser.Open());
  std::shared_ptr<AVFrame> frame;
  EXPECT_EQ(parser.ScreenshotAt(0, frame), -1);
}

}  // namespace
}  // namespace vlq
