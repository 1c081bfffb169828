#pragma once
// Frames, each in a shared pointer freed with av_frame_free.

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "av_toolbox/videotoolbox_platform.h"

namespace vlq {

// A frame without buffers.
std::shared_ptr<AVFrame> NewAVFrame();
// A frame of that size and format with its buffers allocated (callers pass
// alignment 32).
std::shared_ptr<AVFrame> NewAVFrame(int width, int height, AVPixelFormat format, int align);
// A new frame referencing the same buffers, properties copied.
std::shared_ptr<AVFrame> CloneAVFrame(const std::shared_ptr<AVFrame>& frame);
// A frame whose buffer comes from a CUDA hardware frames context.
std::shared_ptr<AVFrame> NewCUDAFrame(AVBufferRef* hw_frames_ctx);

// A software copy of a CoreVideo pixel buffer ('2vuy', '420v', 'BGRA' or
// 'y420'); empty for any other type or when the buffer cannot be read.
// Timestamps are not copied.
std::shared_ptr<AVFrame> CopyCVPixelBufferToFrame(CVPixelBufferRef buffer);
// An AV_PIX_FMT_VIDEOTOOLBOX frame that takes over one reference to `buffer`.
std::shared_ptr<AVFrame> RefCVPixelBufferToFrame(CVPixelBufferRef buffer);
// Release callback of the frames RefCVPixelBufferToFrame makes.
void videotoolbox_buffer_release(void* opaque, uint8_t* data);

// An audio frame with buffers (alignment 1). A layout of 0 is not accepted by
// FFmpeg: callers give a channel mask.
std::shared_ptr<AVFrame> NewAudioFrame(uint64_t channel_layout, int sample_rate, int nb_samples,
                                       AVSampleFormat format);

}  // namespace vlq
