#include "av_toolbox/encoder.h"

#include <new>

#include "av_toolbox/address_space.h"
#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/frame_util.h"
#include "llog.h"

namespace vlq {
namespace {

// Memory that ran out is thrown, like any allocation, so that the job reports
// it once. x264 says only "external library" for a buffer or a thread it
// could not get; the address space tells whether that was memory.
void ThrowIfOutOfMemory(int ret) {
  ThrowIfMemoryRanOut(ret);
  if (ret == AVERROR(EAGAIN)) throw std::bad_alloc();  // threads that could not start
  if (ret == AVERROR_EXTERNAL && AddressSpaceNearlyFull()) throw std::bad_alloc();
}

}  // namespace

Encoder::Encoder(const std::shared_ptr<AVCodecContext>& ctx) : enc_ctx_(ctx) {}

int Encoder::Open() {
  const int ret = avcodec_open2(enc_ctx_.get(), enc_ctx_->codec, nullptr);
  if (ret < 0) ThrowIfOutOfMemory(ret);
  if (ret < 0) {
    LLOG(ERROR) << "avcodec open encoder:" << avcodec_get_name(enc_ctx_->codec_id)
                << " failed:" << FFmpegErrorToString(ret);
  }
  return ret;
}

int Encoder::SendFrame(const std::shared_ptr<AVFrame>& in_frame) {
  LLOG_CHECK(in_frame != nullptr);
  auto frame = CloneAVFrame(in_frame);
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  const int ret = avcodec_send_frame(enc_ctx_.get(), frame.get());
  if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) ThrowIfOutOfMemory(ret);
  if (ret == AVERROR(EAGAIN)) {
    LLOG(WARNING) << "send frame err EAGAIN, you should receive pkt first";
  } else if (ret < 0) {
    LLOG(WARNING) << "send frame err:" << FFmpegErrorToString(ret);
  }
  return ret;
}

int Encoder::SendEOF() { return avcodec_send_frame(enc_ctx_.get(), nullptr); }

int Encoder::ReceivePacket(std::shared_ptr<QOMPacket>& out, bool warn_when_empty) {
  auto pkt = NewPacket();
  const int ret = avcodec_receive_packet(enc_ctx_.get(), pkt.get());
  if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) ThrowIfOutOfMemory(ret);
  if (ret == 0) {
    pkt->media_type = enc_ctx_->codec_type;
    out = pkt;
    return 0;
  }
  out.reset();
  if (!warn_when_empty && (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)) return ret;
  if (ret == AVERROR(EAGAIN)) {
    LLOG(WARNING) << "receive pkt err EAGAIN, output is not availble now";
  } else {
    LLOG(WARNING) << "receive pkt warning:" << FFmpegErrorToString(ret);
  }
  return ret;
}

}  // namespace vlq
