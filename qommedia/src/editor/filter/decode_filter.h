#pragma once
// Decodes a stream's compressed packets and hands every picture to the next
// stage, in software or through the hardware decoder of the platform.

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "av_toolbox/decoder.h"
#include "av_toolbox/packet_util.h"
#include "editor/filter/media_filter.h"
#include "editor/filter/stage_clock.h"

namespace vlq {

class DecodeFilter : public MediaFilter<std::shared_ptr<QOMPacket>, std::shared_ptr<AVFrame>> {
 public:
  DecodeFilter() = default;
  DecodeFilter(bool use_hardware, bool private_frames, int threads)
      : use_hardware_(use_hardware), private_frames_(private_frames), threads_(threads) {}
  ~DecodeFilter() override;

  // Opens the decoder for the context's input stream, publishes its parameters
  // in output_stream.codecpar, then initialises the next stage. No fall-back
  // from one path to the other.
  bool Init(MediaContext* ctx) override;
  // At the end of stream, passes on what the decoder still holds before the notice.
  void Notify(MediaContext* ctx, const MediaNotify& notify) override;
  // Passes on every picture the packet makes ready.
  bool Filter(MediaContext* ctx, const std::shared_ptr<QOMPacket>& packet) override;
  void Close(MediaContext* ctx) override;

  bool InitHardwareDecoder(MediaContext* ctx);
  bool InitSoftwareDecoder(MediaContext* ctx);
  // Decodes one packet to the end into `frame`; a self-test.
  bool Test(const std::shared_ptr<QOMPacket>& packet, std::shared_ptr<AVFrame>& frame);

  bool use_hardware() const { return use_hardware_; }

 private:
  // Receives until the decoder wants input (or has ended); false when a
  // decoding error or the next stage refused.
  bool PassReadyPictures(MediaContext* ctx);
  // End of stream to the decoder and every remaining picture on, once.
  void Drain(MediaContext* ctx);
  // True after an ERROR naming the clip and the picture's time when the
  // decoder flags the picture as concealed or corrupt.
  bool Damaged(MediaContext* ctx, const AVFrame& frame);
  // False for a picture decoded only to reach the ones asked for (outside the
  // context's shown range).
  static bool Shown(const MediaContext* ctx, const AVFrame& frame);
  // A timestamp of the stream as a time of the clip, in seconds.
  double ClipSeconds(const MediaContext* ctx, int64_t pts) const;

  bool use_hardware_ = false;
  bool private_frames_ = true;
  int threads_ = -1;
  bool drained_ = false;
  bool thread_named_ = false;
  long long first_dts_ = 0;  // the source's first packet, which its timestamps count from
  StageClock clock_;  // time in the decoder, on the source's thread
  std::shared_ptr<AVCodecContext> dec_ctx_;
  std::unique_ptr<Decoder> decoder_;
};

}  // namespace vlq
