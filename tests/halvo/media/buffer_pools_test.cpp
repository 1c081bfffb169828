// Recycled frame buffers: a buffer comes back only once every holder has let
// it go, frames keep the layout of a new frame, and the converters that use
// the pools give the bytes of the plain copy-and-scale form.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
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

// Counts the images OpenCV allocates while it is the default allocator.
class CountingAllocator : public cv::MatAllocator {
 public:
  CountingAllocator() : std_(cv::Mat::getStdAllocator()), previous_(cv::Mat::getDefaultAllocator()) {
    cv::Mat::setDefaultAllocator(this);
  }
  ~CountingAllocator() override { cv::Mat::setDefaultAllocator(previous_); }
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    ++count;
    return std_->allocate(dims, sizes, type, data, step, flags, usage);  // freed by the standard one
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return std_->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override { std_->deallocate(data); }

  mutable std::atomic<int> count{0};

 private:
  const cv::MatAllocator* std_;
  cv::MatAllocator* previous_;
};

// Freed memory is overwritten and fresh memory filled (glibc's perturbation),
// so bytes that survive a release and an acquire were never freed: a buffer
// the pool dropped and malloc handed back at the same address does not pass
// for a recycled one.
class PerturbedHeap {
 public:
  PerturbedHeap() { mallopt(M_PERTURB, 0xA5); }
  ~PerturbedHeap() { mallopt(M_PERTURB, 0); }
};

TEST(BufferPools, AnImageComesBackOnlyWhenNobodyElseHoldsIt) {
  CountingAllocator allocations;
  MatPool pool(3);
  bool recycled = true;
  cv::Mat first = pool.acquire(20, 30, CV_8UC3, &recycled);
  EXPECT_FALSE(recycled);
  EXPECT_EQ(allocations.count, 1);
  const uchar* pixels = first.data;
  first.setTo(cv::Scalar(7, 8, 9));
  cv::Mat holder = first;  // a later stage still reads it
  first.release();
  cv::Mat second = pool.acquire(20, 30, CV_8UC3, &recycled);
  EXPECT_FALSE(recycled);
  EXPECT_NE(second.data, pixels);
  EXPECT_EQ(allocations.count, 2);
  holder.release();
  second.release();
  // The first image again, as its last user left it, and nothing allocated.
  cv::Mat third = pool.acquire(20, 30, CV_8UC3, &recycled);
  EXPECT_TRUE(recycled);
  EXPECT_EQ(third.data, pixels);
  EXPECT_EQ(allocations.count, 2);
  EXPECT_EQ(cv::countNonZero(third.reshape(1) != cv::Mat(20, 30, CV_8UC3, cv::Scalar(7, 8, 9)).reshape(1)), 0);
  // Held by the pool and by this image alone.
  EXPECT_EQ(CV_XADD(&third.u->refcount, 0), 2);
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
    PerturbedHeap heap;
    FramePool pool(2);
    auto plain = vlq::NewAVFrame(c.width, c.height, c.format, 32);
    auto frame = pool.acquire(c.width, c.height, c.format);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    EXPECT_EQ(frame->format, c.format);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frame->linesize[i], plain->linesize[i]) << "plane " << i;
    const uint8_t* pixels = frame->data[0];
    // The last row of the first plane, as the last user leaves it.
    uint8_t* lastRow = frame->data[0] + (c.height - 1) * frame->linesize[0];
    std::memset(lastRow, 0x3C, frame->linesize[0]);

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
    EXPECT_EQ(again->data[0], pixels);
    const uint8_t* row = again->data[0] + (c.height - 1) * again->linesize[0];
    EXPECT_EQ(std::count(row, row + again->linesize[0], 0x3C), again->linesize[0]) << "the buffer was freed";
    // Held by the pool and by this frame alone.
    for (int i = 0; i < AV_NUM_DATA_POINTERS && again->buf[i]; ++i) EXPECT_EQ(av_buffer_get_ref_count(again->buf[i]), 2);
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
