#include "av_toolbox/bsf_filter.h"

#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/filter_util.h"
#include "llog.h"

namespace vlq {

int BSFFilter::Open(const std::string& name, const AVStream* st) {
  bsf_ctx_ = NewAVBSFContext(name, st);
  if (!bsf_ctx_) return -1;
  const int ret = av_bsf_init(bsf_ctx_.get());
  if (ret < 0) LLOG(ERROR) << "bsf_init failed:" << ret << " " << FFmpegErrorToString(ret);
  LLOG(ERROR) << "bsf_init ret:" << ret;
  return ret;
}

int BSFFilter::SendPacket(const std::shared_ptr<QOMPacket>& pkt) {
  return av_bsf_send_packet(bsf_ctx_.get(), pkt.get());
}

int BSFFilter::ReceivePacket(const std::shared_ptr<QOMPacket>& pkt) {
  return av_bsf_receive_packet(bsf_ctx_.get(), pkt.get());
}

// Drops what the filter holds; initialising the context a second time would
// leak the first initialisation's state.
int BSFFilter::Flush() {
  if (!bsf_ctx_) return -1;
  av_bsf_flush(bsf_ctx_.get());
  return 0;
}

}  // namespace vlq
