#include "av_toolbox/encoder.h"

#include <cerrno>
#include <new>

#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/frame_util.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"

namespace vlq {
namespace {

// Memory that ran out is thrown, like any allocation, so that the job reports
// it once. x264 says only "external library" for a buffer or a thread it
// could not get: the failed allocation left ENOMEM in errno (its malloc, or
// the mmap of a thread's stack), or a memory limit is nearly used up. A
// setting x264 refuses leaves neither.
void ThrowIfOutOfMemory(int ret, int callErrno) {
  ThrowIfMemoryRanOut(ret);
  if (ret == AVERROR(EAGAIN)) throw std::bad_alloc();  // threads that could not start
  if (ret == AVERROR_EXTERNAL && (callErrno == ENOMEM || MemoryNearlyFull())) throw std::bad_alloc();
}

}  // namespace

Encoder::Encoder(const std::shared_ptr<AVCodecContext>& ctx) : enc_ctx_(ctx) {}

int Encoder::Open() {
  errno = 0;
  const int ret = avcodec_open2(enc_ctx_.get(), enc_ctx_->codec, nullptr);
  if (ret < 0) ThrowIfOutOfMemory(ret, errno);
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
  errno = 0;
  const int ret = avcodec_send_frame(enc_ctx_.get(), frame.get());
  if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) ThrowIfOutOfMemory(ret, errno);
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
  errno = 0;
  const int ret = avcodec_receive_packet(enc_ctx_.get(), pkt.get());
  if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) ThrowIfOutOfMemory(ret, errno);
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
