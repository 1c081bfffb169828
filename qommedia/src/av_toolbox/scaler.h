#pragma once
// Converts decoded frames to one destination size and pixel format with
// libswscale. The conversion context is built from the first source frame and
// kept for the scaler's life.

#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace vlq {

class Scaler {
 public:
  // `flags` are libswscale's (SWS_FAST_BILINEAR, SWS_BICUBIC, ...).
  Scaler(int width, int height, AVPixelFormat format, int flags);
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  // Builds the context from this frame's size and format (a VideoToolbox frame
  // is first copied out of its pixel buffer). True when a context exists; a
  // scaler that has one returns true at once, whatever the frame. Memory
  // that ran out is thrown as std::bad_alloc.
  bool Init(const std::shared_ptr<AVFrame>& frame);
  // Converts one frame into a new frame of the destination size and format
  // with the source's properties (pts, ...). Returns sws_scale's result, the
  // number of rows written; negative with `out` empty on failure, also when
  // there is no context or the frame's size or format is not the one Init saw.
  int ScaleFrame(const std::shared_ptr<AVFrame>& source, std::shared_ptr<AVFrame>& out);
  // The same conversion into planes the caller owns (destination size and
  // format); nothing is allocated. Same results and checks as ScaleFrame.
  int Scale(const std::shared_ptr<AVFrame>& source, uint8_t* const dst[], const int dst_stride[]);

  int width() const { return width_; }
  int height() const { return height_; }
  AVPixelFormat format() const { return format_; }

 private:
  int Convert(const std::shared_ptr<AVFrame>& source, std::shared_ptr<AVFrame>* made, uint8_t* const dst[],
              const int dst_stride[]);

  int width_;
  int height_;
  int flags_;
  AVPixelFormat format_;
  SwsContext* sws_ctx_ = nullptr;
  // What the context converts from.
  int src_width_ = 0;
  int src_height_ = 0;
  int src_format_ = AV_PIX_FMT_NONE;
};

}  // namespace vlq
