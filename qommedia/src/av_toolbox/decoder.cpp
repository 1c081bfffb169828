#include "av_toolbox/decoder.h"

#include <new>

#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/frame_util.h"
#include "av_toolbox/videotoolbox_platform.h"
#include "llog.h"

namespace vlq {

Decoder::Decoder(const std::shared_ptr<AVCodecContext>& ctx) : dec_ctx_(ctx) {
  LLOG_CHECK(dec_ctx_ != nullptr);
}

Decoder::~Decoder() {
  if (dec_ctx_->pix_fmt == AV_PIX_FMT_VIDEOTOOLBOX) VideoToolboxDefaultFree(dec_ctx_.get());
}

int Decoder::Open() {
  const int ret = avcodec_open2(dec_ctx_.get(), dec_ctx_->codec, nullptr);
  // Memory that ran out (a decoder's threads that cannot start come back as
  // EAGAIN) is thrown, like any allocation: the job reports it, once.
  if (ret == AVERROR(ENOMEM) || ret == AVERROR(EAGAIN)) throw std::bad_alloc();
  if (ret < 0) LLOG(ERROR) << "avcodec open failed:" << FFmpegErrorToString(ret);
  return ret;
}

int Decoder::SendPacket(const std::shared_ptr<AVPacket>& in_pkt) {
  LLOG_CHECK(in_pkt != nullptr);
  const int ret = avcodec_send_packet(dec_ctx_.get(), in_pkt.get());
  if (ret == AVERROR(ENOMEM)) throw std::bad_alloc();
  if (ret == AVERROR(EAGAIN)) {
    LLOG(VERBOSE) << "send_packet:" << FFmpegErrorToString(ret);
  } else if (ret != 0) {
    LLOG(ERROR) << "send_packet:" << FFmpegErrorToString(ret);
  }
  return ret;
}

void Decoder::SendEOF() {
  LLOG(VERBOSE) << "Send EOF packet";
  avcodec_send_packet(dec_ctx_.get(), nullptr);
}

int Decoder::ReceiveFrame(std::shared_ptr<AVFrame>& out) {
  auto frame = NewAVFrame();
  const int ret = avcodec_receive_frame(dec_ctx_.get(), frame.get());
  if (ret == AVERROR(ENOMEM)) throw std::bad_alloc();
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
