#pragma once
// A logging wrapper over FFmpeg's send/receive encoding for one configured
// codec context. Result codes are FFmpeg's, unchanged, except memory that ran
// out: that is thrown as std::bad_alloc.

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "av_toolbox/packet_util.h"

namespace vlq {

class Encoder {
 public:
  explicit Encoder(const std::shared_ptr<AVCodecContext>& ctx);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  int Open();
  // Sends a clone of the frame with its picture type cleared, so that the
  // encoder picks frame types and the caller's frame is not changed.
  int SendFrame(const std::shared_ptr<AVFrame>& in_frame);
  // Enters draining.
  int SendEOF();
  // On success `out` is the packet, tagged with the context's media type; on
  // any other result `out` is empty. Callers that drain until the encoder is
  // empty pass false to `warn_when_empty`, since EAGAIN and the end are then
  // the expected way out.
  int ReceivePacket(std::shared_ptr<QOMPacket>& out, bool warn_when_empty = true);

 private:
  std::shared_ptr<AVCodecContext> enc_ctx_;
};

}  // namespace vlq
