#pragma once
// Frame-sized buffers recycled from one frame to the next, so the video pipe
// neither allocates nor page-faults a new image or frame per frame. A buffer
// is handed out again only once every other holder has let it go; a pool that
// has none free makes a new one (kept while the pool has room).
//
// Not locked: each pool is used by the one stage that owns it. Holders on
// other threads only drop their references, which are counted atomically.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

// Continuous images (cv::Mat).
class MatPool {
 public:
  explicit MatPool(int capacity) : capacity_(capacity) {}

  // A rows x cols image of the type that nobody else holds. Its pixels are
  // what the last user left (`recycled` true) or uninitialised.
  cv::Mat acquire(int rows, int cols, int type, bool* recycled = nullptr);
  // Keeps an image made elsewhere for later frames, while there is room.
  void adopt(const cv::Mat& image);

 private:
  int capacity_;
  std::vector<cv::Mat> images_;
};

// Frames laid out exactly as vlq::NewAVFrame(width, height, format, 32) lays
// them out (the same row strides), whose buffers are recycled. Each call
// returns a frame of its own with default properties; only the picture
// buffer is shared with earlier frames, once they have all been released.
class FramePool {
 public:
  explicit FramePool(int capacity) : capacity_(capacity) {}

  std::shared_ptr<AVFrame> acquire(int width, int height, AVPixelFormat format);

 private:
  int capacity_;
  // Never handed out: each holds one reference to its buffers, so a buffer
  // is free when that is the only one left.
  std::vector<std::shared_ptr<AVFrame>> owners_;
};
