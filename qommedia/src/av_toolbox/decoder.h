#pragma once
// A logging wrapper over FFmpeg's send/receive decoding for one configured
// codec context. Result codes are FFmpeg's, unchanged, except memory that ran
// out: that is thrown as std::bad_alloc, also when FFmpeg reports it as
// invalid data (a picture buffer or a table it could not allocate).

#include <atomic>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vlq {

class Decoder {
 public:
  // An empty context is a failed check.
  explicit Decoder(const std::shared_ptr<AVCodecContext>& ctx);
  // Ends VideoToolbox decoding when the context chose it.
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  int Open();
  int SendPacket(const std::shared_ptr<AVPacket>& in_pkt);
  // Enters draining; the result is not looked at.
  void SendEOF();
  // On success `out` is the new frame; on any other result it is left as it was.
  int ReceiveFrame(std::shared_ptr<AVFrame>& out);
  void FlushBuffer();

 private:
  static int GetBuffer(AVCodecContext* ctx, AVFrame* frame, int flags);
  void ThrowIfOutOfMemory(int ret);

  std::shared_ptr<AVCodecContext> dec_ctx_;
  // Set by a picture buffer that could not be allocated (decoding threads).
  std::atomic<bool> buffer_failed_{false};
};

}  // namespace vlq
