#include "av_toolbox/scaler.h"

#include <new>

#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/frame_util.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"

namespace vlq {

namespace {

// A VideoToolbox frame as a memory frame with the source's properties; other
// frames as they are. Empty when the pixel buffer cannot be read.
std::shared_ptr<AVFrame> MemoryFrame(const std::shared_ptr<AVFrame>& frame) {
  if (frame->format != AV_PIX_FMT_VIDEOTOOLBOX) return frame;
  auto copy = CopyCVPixelBufferToFrame(reinterpret_cast<CVPixelBufferRef>(frame->data[3]));
  if (copy) av_frame_copy_props(copy.get(), frame.get());
  return copy;
}

}  // namespace

Scaler::Scaler(int width, int height, AVPixelFormat format, int flags)
    : width_(width), height_(height), flags_(flags), format_(format) {}

Scaler::~Scaler() {
  if (sws_ctx_ != nullptr) sws_freeContext(sws_ctx_);
}

bool Scaler::Init(const std::shared_ptr<AVFrame>& frame) {
  if (sws_ctx_ != nullptr) return true;
  if (!frame) return false;
  auto source = MemoryFrame(frame);
  if (!source) return false;
  sws_ctx_ = sws_getContext(source->width, source->height, static_cast<AVPixelFormat>(source->format), width_,
                            height_, format_, flags_, nullptr, nullptr, nullptr);
  // libswscale says nothing of why it made no context: with the address
  // space used up, that was memory.
  if (sws_ctx_ == nullptr && MemoryNearlyFull()) throw std::bad_alloc();
  if (sws_ctx_ != nullptr) {
    src_width_ = source->width;
    src_height_ = source->height;
    src_format_ = source->format;
  }
  return sws_ctx_ != nullptr;
}

int Scaler::ScaleFrame(const std::shared_ptr<AVFrame>& source_frame, std::shared_ptr<AVFrame>& out) {
  out.reset();
  std::shared_ptr<AVFrame> dest;
  const int ret = Convert(source_frame, &dest, nullptr, nullptr);
  if (ret >= 0) out = dest;
  return ret;
}

int Scaler::Scale(const std::shared_ptr<AVFrame>& source, uint8_t* const dst[], const int dst_stride[]) {
  return Convert(source, nullptr, dst, dst_stride);
}

// Into a new frame with the source's properties when `made` is given, else
// into the caller's planes.
int Scaler::Convert(const std::shared_ptr<AVFrame>& source_frame, std::shared_ptr<AVFrame>* made,
                    uint8_t* const dst[], const int dst_stride[]) {
  auto source = source_frame ? MemoryFrame(source_frame) : nullptr;
  // The context reads exactly the rows and planes of the frame Init saw; any
  // other frame would be read out of bounds.
  if (sws_ctx_ == nullptr || !source || source->width != src_width_ || source->height != src_height_ ||
      source->format != src_format_) {
    const int ret = AVERROR(EINVAL);
    LLOG(ERROR) << "scale err:" << FFmpegErrorToString(ret) << ", source "
                << (source ? source->width : 0) << "x" << (source ? source->height : 0) << " format:"
                << (source ? source->format : AV_PIX_FMT_NONE) << ", context for " << src_width_ << "x"
                << src_height_ << " format:" << src_format_;
    return ret;
  }

  std::shared_ptr<AVFrame> dest;
  if (made != nullptr) {
    dest = NewAVFrame(width_, height_, format_, 32);
    dst = dest->data;
    dst_stride = dest->linesize;
  }
  const int ret = sws_scale(sws_ctx_, source->data, source->linesize, 0, source->height, dst, dst_stride);
  if (ret < 0) {
    LLOG(ERROR) << "scale err:" << FFmpegErrorToString(ret);
    return ret;
  }
  if (made != nullptr) {
    av_frame_copy_props(dest.get(), source.get());
    *made = dest;
  }
  return ret;
}

}  // namespace vlq
