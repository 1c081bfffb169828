// Scaler: rows and timestamps of a conversion, a context fixed by the first
// frame, refusal of frames of another shape, and row strides honoured.

#include <cstring>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "av_toolbox/frame_util.h"
#include "av_toolbox/scaler.h"
#include "test_clips.h"

namespace vlq {
namespace {

using test::LogCapture;

// A YUV 4:2:0 frame with sharp luma (a shift of any row shows) and smooth
// chroma (so that chroma placement does not matter).
std::shared_ptr<AVFrame> PatternFrame(int width, int height) {
  auto frame = NewAVFrame(width, height, AV_PIX_FMT_YUV420P, 32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = 16 + (x * 7 + y * 13) % 220;
  }
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width / 2; ++x) {
      frame->data[1][y * frame->linesize[1] + x] = 64 + x * 128 / (width / 2);
      frame->data[2][y * frame->linesize[2] + x] = 64 + y * 128 / (height / 2);
    }
  }
  return frame;
}

TEST(ScalerTest, ConvertsEveryRowAndKeepsTheTimestamps) {
  auto frame = PatternFrame(1920, 960);
  frame->pts = 1234;
  frame->pkt_dts = 1200;
  Scaler scaler(1920, 960, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR);
  ASSERT_TRUE(scaler.Init(frame));
  std::shared_ptr<AVFrame> out;
  EXPECT_EQ(scaler.ScaleFrame(frame, out), 960);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 1920);
  EXPECT_EQ(out->height, 960);
  EXPECT_EQ(out->format, AV_PIX_FMT_BGR24);
  EXPECT_EQ(out->pts, 1234);
  EXPECT_EQ(out->pkt_dts, 1200);
}

TEST(ScalerTest, KeepsTheFirstContextAndRefusesFramesOfAnotherShape) {
  auto first = PatternFrame(320, 160);
  Scaler scaler(320, 160, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR);
  ASSERT_TRUE(scaler.Init(first));
  auto larger = PatternFrame(640, 320);
  EXPECT_TRUE(scaler.Init(larger));

  std::shared_ptr<AVFrame> out = NewAVFrame();
  {
    LogCapture log;
    EXPECT_LT(scaler.ScaleFrame(larger, out), 0);
    EXPECT_EQ(log.Count("scale err:"), 1);
  }
  EXPECT_FALSE(out);

  auto other_format = NewAVFrame(320, 160, AV_PIX_FMT_NV12, 32);
  out = NewAVFrame();
  EXPECT_LT(scaler.ScaleFrame(other_format, out), 0);
  EXPECT_FALSE(out);

  // The frame Init saw still converts.
  EXPECT_EQ(scaler.ScaleFrame(first, out), 160);
  EXPECT_TRUE(out);

  Scaler never_initialised(320, 160, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR);
  LogCapture log;
  EXPECT_LT(never_initialised.ScaleFrame(first, out), 0);
  EXPECT_EQ(log.Count("scale err:"), 1);
  EXPECT_FALSE(out);
}

TEST(ScalerTest, RowStridesWiderThanThePictureGiveNoShear) {
  const int width = 1000, height = 500;
  auto frame = PatternFrame(width, height);
  // swscale's fast YUV-to-RGB path rounds up to 3 levels away from OpenCV;
  // the exact path leaves only the stride handling to compare.
  Scaler scaler(width, height, AV_PIX_FMT_BGR24, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT);
  ASSERT_TRUE(scaler.Init(frame));
  std::shared_ptr<AVFrame> out;
  ASSERT_EQ(scaler.ScaleFrame(frame, out), height);
  ASSERT_GT(out->linesize[0], width * 3);

  // The same planes packed as I420 for OpenCV.
  cv::Mat i420(height * 3 / 2, width, CV_8UC1);
  uint8_t* dst = i420.data;
  for (int y = 0; y < height; ++y, dst += width) memcpy(dst, frame->data[0] + y * frame->linesize[0], width);
  for (int p = 1; p <= 2; ++p) {
    for (int y = 0; y < height / 2; ++y, dst += width / 2) {
      memcpy(dst, frame->data[p] + y * frame->linesize[p], width / 2);
    }
  }
  cv::Mat expected;
  cv::cvtColor(i420, expected, cv::COLOR_YUV2BGR_I420);
  cv::Mat got(height, width, CV_8UC3, out->data[0], out->linesize[0]);
  cv::Mat diff;
  cv::absdiff(got, expected, diff);
  double worst = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  EXPECT_LE(worst, 2) << cv::countNonZero(diff.reshape(1) > 2) << " over 2, mean " << cv::mean(diff);
}

}  // namespace
}  // namespace vlq
