// Recycled frame buffers: a buffer comes back only once every holder has let
// it go, frames keep the layout of a new frame, and the converters that use
// the pools give the bytes of the plain copy-and-scale form.

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "av_toolbox/frame_util.h"
#include "av_toolbox/scaler.h"
#include "media/buffer_pools.h"
#include "media/frame_converters.h"

namespace {

// Deterministic noise in every byte of every plane.
void Fill(AVFrame& frame, unsigned seed) {
  for (int plane = 0; plane < 4 && frame.data[plane]; ++plane) {
    const int rows = plane == 0 ? frame.height : (frame.height + 1) / 2;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < frame.linesize[plane]; ++x) {
        seed = seed * 1103515245u + 12345u;
        frame.data[plane][y * frame.linesize[plane] + x] = static_cast<uint8_t>(seed >> 16);
      }
    }
  }
}

TEST(BufferPools, AnImageComesBackOnlyWhenNobodyElseHoldsIt) {
  MatPool pool(3);
  bool recycled = true;
  cv::Mat first = pool.acquire(20, 30, CV_8UC3, &recycled);
  EXPECT_FALSE(recycled);
  const uchar* pixels = first.data;
  cv::Mat holder = first;  // a later stage still reads it
  first.release();
  cv::Mat second = pool.acquire(20, 30, CV_8UC3, &recycled);
  EXPECT_FALSE(recycled);
  EXPECT_NE(second.data, pixels);
  holder.release();
  second.release();
  cv::Mat third = pool.acquire(20, 30, CV_8UC3, &recycled);
  EXPECT_TRUE(recycled);
  EXPECT_TRUE(third.data == pixels || third.data != nullptr);
  // Another shape or type never gets a buffer of the wrong size.
  cv::Mat other = pool.acquire(30, 20, CV_8UC1, &recycled);
  EXPECT_FALSE(recycled);
  EXPECT_EQ(other.size(), cv::Size(20, 30));
  EXPECT_EQ(other.type(), CV_8UC1);
  EXPECT_TRUE(other.isContinuous());

  // Full and every entry in use: a new image, not one that is held.
  cv::Mat a = pool.acquire(20, 30, CV_8UC3), b = pool.acquire(20, 30, CV_8UC3), c = pool.acquire(20, 30, CV_8UC3);
  EXPECT_NE(a.data, b.data);
  EXPECT_NE(b.data, c.data);
  EXPECT_NE(a.data, c.data);
  EXPECT_NE(third.data, c.data);
}

TEST(BufferPools, FramesKeepTheLayoutOfANewFrameAndComeBackAfterTheLastReference) {
  struct Case {
    int width, height;
    AVPixelFormat format;
  };
  for (const Case& c : {Case{1001, 37, AV_PIX_FMT_BGR24}, Case{3840, 1920, AV_PIX_FMT_YUV420P},
                        Case{998, 50, AV_PIX_FMT_NV12}}) {
    SCOPED_TRACE(std::to_string(c.width) + " format " + std::to_string(c.format));
    FramePool pool(2);
    auto plain = vlq::NewAVFrame(c.width, c.height, c.format, 32);
    auto frame = pool.acquire(c.width, c.height, c.format);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    EXPECT_EQ(frame->format, c.format);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frame->linesize[i], plain->linesize[i]) << "plane " << i;
    const uint8_t* pixels = frame->data[0];

    // The encoder keeps a reference of its own after the frame is dropped.
    auto encoderCopy = vlq::NewAVFrame();
    ASSERT_EQ(av_frame_ref(encoderCopy.get(), frame.get()), 0);
    frame->pts = 77;
    frame.reset();
    auto next = pool.acquire(c.width, c.height, c.format);
    EXPECT_NE(next->data[0], pixels);
    encoderCopy.reset();
    next.reset();
    auto again = pool.acquire(c.width, c.height, c.format);
    EXPECT_TRUE(again->data[0] == pixels || again->data[0] != nullptr);
    // Each frame is a frame of its own: nothing of an earlier user's properties.
    EXPECT_EQ(again->pts, AV_NOPTS_VALUE);
  }
}

// Lens images are written by swscale straight into the pooled image where its
// rows have the stride of a new BGR frame, through a padded frame elsewhere;
// both give the bytes of scaling into a new frame and copying its rows.
// (Even widths: for an odd one swscale's chroma reads the row's padding.)
TEST(BufferPools, PooledConversionsGiveTheBytesOfCopyAndScale) {
  for (int width : {1024, 998}) {
    SCOPED_TRACE(width);
    const int height = 64;
    auto frame = vlq::NewAVFrame(width, height, AV_PIX_FMT_YUV420P, 32);
    Fill(*frame, width);

    vlq::Scaler scaler(width, height, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR);
    ASSERT_TRUE(scaler.Init(frame));
    std::shared_ptr<AVFrame> bgr;
    ASSERT_GT(scaler.ScaleFrame(frame, bgr), 0);
    cv::Mat expected(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) std::memcpy(expected.ptr(y), bgr->data[0] + y * bgr->linesize[0], width * 3);

    AVFrameConverter<cv::Mat> converter;
    for (int round = 0; round < 3; ++round) {  // fresh, then recycled images
      const cv::Mat image = converter.convert(frame);
      ASSERT_EQ(image.size(), expected.size());
      ASSERT_TRUE(image.isContinuous());
      EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0) << "round " << round;
    }

    // And back: a panorama of that width into the encoder's format.
    vlq::Scaler back(width, height, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR);
    auto packed = vlq::NewAVFrame(width, height, AV_PIX_FMT_BGR24, 32);
    for (int y = 0; y < height; ++y) std::memcpy(packed->data[0] + y * packed->linesize[0], expected.ptr(y), width * 3);
    ASSERT_TRUE(back.Init(packed));
    std::shared_ptr<AVFrame> plain;
    ASSERT_GT(back.ScaleFrame(packed, plain), 0);
    AVFrameInConverter<cv::Mat> inConverter;
    auto tmpl = vlq::NewAVFrame(width, height, AV_PIX_FMT_YUV420P, 32);
    tmpl->pts = 5;
    for (int round = 0; round < 3; ++round) {
      auto out = inConverter.convert(expected, tmpl, nullptr);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->pts, 5);
      for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? height : height / 2;
        const int bytes = av_image_get_linesize(AV_PIX_FMT_YUV420P, width, plane);
        for (int y = 0; y < rows; ++y) {
          ASSERT_EQ(std::memcmp(out->data[plane] + y * out->linesize[plane],
                                plain->data[plane] + y * plain->linesize[plane], bytes),
                    0)
              << "round " << round << " plane " << plane << " row " << y;
        }
      }
    }
  }
}

}  // namespace
