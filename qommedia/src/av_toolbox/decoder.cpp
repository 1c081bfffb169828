#include "av_toolbox/decoder.h"

#include <new>

#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/frame_util.h"
#include "av_toolbox/memory_limits.h"
#include "av_toolbox/videotoolbox_platform.h"
#include "llog.h"

namespace vlq {

Decoder::Decoder(const std::shared_ptr<AVCodecContext>& ctx) : dec_ctx_(ctx) {
  LLOG_CHECK(dec_ctx_ != nullptr);
  // FFmpeg's H.264 decoder reports a picture buffer it could not allocate as
  // invalid data, which would blame the clip for memory that ran out: the
  // buffers are taken through here so that the cause is known. (`opaque` is
  // left alone when a hardware context already uses it.)
  if (dec_ctx_->get_buffer2 == avcodec_default_get_buffer2 && dec_ctx_->opaque == nullptr) {
    dec_ctx_->opaque = this;
    dec_ctx_->get_buffer2 = GetBuffer;
#if LIBAVCODEC_VERSION_MAJOR < 60
    // GetBuffer may run on frame threads (it only sets an atomic flag); said
    // so, FFmpeg 5 calls it there instead of queueing every call to the
    // caller's thread. Later versions take every callback as thread-safe.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    dec_ctx_->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
  }
}

Decoder::~Decoder() {
  if (dec_ctx_->pix_fmt == AV_PIX_FMT_VIDEOTOOLBOX) VideoToolboxDefaultFree(dec_ctx_.get());
  if (dec_ctx_->get_buffer2 == GetBuffer) {
    dec_ctx_->get_buffer2 = avcodec_default_get_buffer2;
    dec_ctx_->opaque = nullptr;
  }
}

int Decoder::GetBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
  const int ret = avcodec_default_get_buffer2(ctx, frame, flags);
  if (ret == AVERROR(ENOMEM)) static_cast<Decoder*>(ctx->opaque)->buffer_failed_ = true;
  return ret;
}

void Decoder::ThrowIfOutOfMemory(int ret) {
  if (ret == AVERROR(ENOMEM)) throw std::bad_alloc();
  // The pictures that needed the buffer are lost, whatever the result said.
  if (buffer_failed_.exchange(false)) throw std::bad_alloc();
  // Other allocations inside the decoder (its tables, its threads' state)
  // that fail come back as invalid data too: the memory limits tell.
  if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF && MemoryNearlyFull()) throw std::bad_alloc();
}

int Decoder::Open() {
  const int ret = avcodec_open2(dec_ctx_.get(), dec_ctx_->codec, nullptr);
  // Memory that ran out (a decoder's threads that cannot start come back as
  // EAGAIN) is thrown, like any allocation: the job reports it, once.
  if (ret == AVERROR(ENOMEM) || ret == AVERROR(EAGAIN)) throw std::bad_alloc();
  if (ret < 0 && MemoryNearlyFull()) throw std::bad_alloc();
  if (ret < 0) LLOG(ERROR) << "avcodec open failed:" << FFmpegErrorToString(ret);
  return ret;
}

int Decoder::SendPacket(const std::shared_ptr<AVPacket>& in_pkt) {
  LLOG_CHECK(in_pkt != nullptr);
  const int ret = avcodec_send_packet(dec_ctx_.get(), in_pkt.get());
  ThrowIfOutOfMemory(ret);
  if (ret == AVERROR(EAGAIN)) {
    LLOG(VERBOSE) << "send_packet:" << FFmpegErrorToString(ret);
  } else if (ret != 0) {
    LLOG(ERROR) << "send_packet:" << FFmpegErrorToString(ret);
  }
  return ret;
}

void Decoder::SendEOF() {
  LLOG(VERBOSE) << "Send EOF packet";
  ThrowIfOutOfMemory(avcodec_send_packet(dec_ctx_.get(), nullptr));
}

int Decoder::ReceiveFrame(std::shared_ptr<AVFrame>& out) {
  auto frame = NewAVFrame();
  const int ret = avcodec_receive_frame(dec_ctx_.get(), frame.get());
  ThrowIfOutOfMemory(ret);
  if (ret == 0) {
    out = frame;
  } else if (ret == AVERROR(EAGAIN)) {
    LLOG(VERBOSE) << "receive frame err egain, need to send new input";
  } else if (ret == AVERROR_EOF) {
    LLOG(VERBOSE) << "receive ReceiveFrameframe err eof";
  } else {
    LLOG(ERROR) << "receive frame err:" << FFmpegErrorToString(ret);
  }
  return ret;
}

void Decoder::FlushBuffer() {
  if (dec_ctx_->pix_fmt == AV_PIX_FMT_VIDEOTOOLBOX) VideoToolboxDefaultFree(dec_ctx_.get());
  avcodec_flush_buffers(dec_ctx_.get());
}

}  // namespace vlq
