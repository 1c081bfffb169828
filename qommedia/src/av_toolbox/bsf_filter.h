#pragma once
// One bitstream filter instance over a stream's packets.

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "av_toolbox/packet_util.h"

namespace vlq {

class BSFFilter {
 public:
  // Makes and initialises the named filter for `st`; -1 when FFmpeg has no
  // such filter, else av_bsf_init's result.
  int Open(const std::string& name, const AVStream* st);
  // FFmpeg takes the packet's contents and leaves it empty. Call only after a
  // successful Open.
  int SendPacket(const std::shared_ptr<QOMPacket>& pkt);
  // 0, AVERROR(EAGAIN) or AVERROR_EOF.
  int ReceivePacket(const std::shared_ptr<QOMPacket>& pkt);
  // Drops what the filter holds; 0, or -1 before a successful Open.
  int Flush();

  AVBSFContext* ctx() const { return bsf_ctx_.get(); }

 private:
  std::shared_ptr<AVBSFContext> bsf_ctx_;
};

}  // namespace vlq
