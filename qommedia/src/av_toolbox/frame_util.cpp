/*
 * Makes AVFrames of several kinds: empty, with picture or sample buffers, sharing another frame's
 * buffers, or built from a CoreVideo pixel buffer. Ownership passes to a shared pointer whose
 * deleter drops the frame's buffer references along with the frame. A pixel buffer can enter in
 * two ways: its planes are copied into ordinary memory, or the frame merely holds the buffer and
 * releases it with its last reference.
 */
#include "av_toolbox/frame_util.h"

#include <new>
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
}

#include "llog.h"

namespace vlq {

namespace {

void FreeFrame(AVFrame* frame) { av_frame_free(&frame); }

// Only the video-range biplanar type maps to NV12; the full-range variant falls to the default and
// is refused by the copy below.
AVPixelFormat FrameFormatOf(OSType type) {
  switch (type) {
    case kCVPixelFormatType_422YpCbCr8:
      return AV_PIX_FMT_UYVY422;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
      return AV_PIX_FMT_NV12;
    case kCVPixelFormatType_32BGRA:
      return AV_PIX_FMT_BGRA;
    case kCVPixelFormatType_420YpCbCr8Planar:
      return AV_PIX_FMT_YUV420P;
    default:
      return AV_PIX_FMT_NONE;
  }
}

}  // namespace

std::shared_ptr<AVFrame> NewAVFrame() {
  AVFrame* frame = av_frame_alloc();
  // Memory that ran out is thrown, like any allocation: the job reports it.
  if (frame == nullptr) throw std::bad_alloc();
  return std::shared_ptr<AVFrame>(frame, FreeFrame);
}

std::shared_ptr<AVFrame> NewAVFrame(int width, int height, AVPixelFormat format, int align) {
  AVFrame* frame = av_frame_alloc();
  // Memory that ran out is thrown, like any allocation: the job reports it.
  if (frame == nullptr) throw std::bad_alloc();
  // Owned before the buffers are requested, so that the throw below still frees the frame.
  std::shared_ptr<AVFrame> result(frame, FreeFrame);
  frame->width = width;
  frame->height = height;
  frame->format = format;
  // Callers write into the planes straight away: a frame without them would
  // only move the failure somewhere harder to read.
  const int got = av_frame_get_buffer(frame, align);
  if (got == AVERROR(ENOMEM)) throw std::bad_alloc();
  LLOG_CHECK(got >= 0) << "alloc frame buffer " << width << "x" << height << " format " << format;
  return result;
}

std::shared_ptr<AVFrame> CloneAVFrame(const std::shared_ptr<AVFrame>& frame) {
  // The pixels are shared, not duplicated: call av_frame_make_writable before changing them
  // through either frame.
  AVFrame* dst_frame = av_frame_clone(frame.get());
  if (dst_frame == nullptr) throw std::bad_alloc();
  return std::shared_ptr<AVFrame>(dst_frame, FreeFrame);
}

std::shared_ptr<AVFrame> NewCUDAFrame(AVBufferRef* hw_frames_ctx) {
  auto frame = NewAVFrame();
  av_hwframe_get_buffer(hw_frames_ctx, frame.get(), 0);
  return frame;
}

std::shared_ptr<AVFrame> CopyCVPixelBufferToFrame(CVPixelBufferRef buffer) {
  auto frame = NewAVFrame();
  const OSType type = CVPixelBufferGetPixelFormatType(buffer);
  const AVPixelFormat format = FrameFormatOf(type);
  if (format == AV_PIX_FMT_NONE) {
    LLOG(ERROR) << "Unsupported pixel format:" << static_cast<unsigned>(type);
    return nullptr;
  }
  // Format and size must be set before av_frame_get_buffer, which derives the plane sizes from
  // them.
  frame->format = format;
  frame->width = static_cast<int>(CVPixelBufferGetWidth(buffer));
  frame->height = static_cast<int>(CVPixelBufferGetHeight(buffer));
  if (av_frame_get_buffer(frame.get(), 32) < 0) return nullptr;

  // The base addresses are valid for the CPU only while the lock is held, so the copy has to
  // finish before the unlock.
  if (CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    LLOG(ERROR) << "Error locking the pixel buffer.";
    return nullptr;
  }
  const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int strides[4] = {0, 0, 0, 0};
  if (CVPixelBufferIsPlanar(buffer)) {
    size_t count = CVPixelBufferGetPlaneCount(buffer);
    // The arrays here and av_image_copy both take four planes.
    if (count > 4) count = 4;
    for (size_t i = 0; i < count; ++i) {
      planes[i] = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, i));
      strides[i] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, i));
    }
  } else {
    planes[0] = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    strides[0] = static_cast<int>(CVPixelBufferGetBytesPerRow(buffer));
  }
  // Copies row by row because the strides may differ: a BGRA picture 100 wide has 400 bytes per
  // row, taken from rows 448 apart, say, into rows 416 apart.
  av_image_copy(frame->data, frame->linesize, planes, strides, format, frame->width, frame->height);
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return frame;
}

// Runs when the last reference to the AVBuffer goes; data is the pixel buffer's handle, not its
// pixels.
void videotoolbox_buffer_release(void* /*opaque*/, uint8_t* data) {
  CVPixelBufferRelease(reinterpret_cast<CVPixelBufferRef>(data));
}

std::shared_ptr<AVFrame> RefCVPixelBufferToFrame(CVPixelBufferRef buffer) {
  auto frame = NewAVFrame();
  frame->format = AV_PIX_FMT_VIDEOTOOLBOX;
  frame->width = static_cast<int>(CVPixelBufferGetWidth(buffer));
  frame->height = static_cast<int>(CVPixelBufferGetHeight(buffer));
  // Nothing is retained here: the caller's reference now belongs to the frame, and the caller must
  // not release it as well.
  frame->buf[0] = av_buffer_create(reinterpret_cast<uint8_t*>(buffer), sizeof(buffer),
                                   videotoolbox_buffer_release, nullptr, AV_BUFFER_FLAG_READONLY);
  if (frame->buf[0] == nullptr) return nullptr;
  // FFmpeg looks for the CVPixelBufferRef of a VideoToolbox frame in data[3]; buf[0] just keeps it
  // alive.
  frame->data[3] = reinterpret_cast<uint8_t*>(buffer);
  return frame;
}

std::shared_ptr<AVFrame> NewAudioFrame(uint64_t channel_layout, int sample_rate, int nb_samples,
                                       AVSampleFormat format) {
  AVFrame* frame = av_frame_alloc();
  // Memory that ran out is thrown, like any allocation: the job reports it.
  if (frame == nullptr) throw std::bad_alloc();
  std::shared_ptr<AVFrame> result(frame, FreeFrame);
  // Layout, sample count and format together size the buffers: mask 3 (stereo) with 1024 planar
  // float samples gives two planes of 4096 bytes.
  av_channel_layout_from_mask(&frame->ch_layout, channel_layout);
  frame->sample_rate = sample_rate;
  frame->nb_samples = nb_samples;
  frame->format = format;
  av_frame_get_buffer(frame, 1);
  return result;
}

}  // namespace vlq
