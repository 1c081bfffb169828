#pragma once
// Compresses the panorama frames into H.264 or H.265 packets for the sink:
// picks the hardware (VideoToolbox, H.264 only) or FFmpeg's default encoder,
// sets it up by the encoder's name, and drains it when the stream ends.

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "av_toolbox/encoder.h"
#include "av_toolbox/packet_util.h"
#include "editor/filter/media_filter.h"

namespace vlq {

class EncodeFilter : public MediaFilter<std::shared_ptr<AVFrame>, std::shared_ptr<QOMPacket>> {
 public:
  // Which encoder the codec context names; other names keep the last value.
  enum EncoderKind { kUnknown = -1, kLibx264 = 0, kLibx265 = 1, kH264Nvenc = 2, kHevcNvenc = 3, kH264VideoToolbox = 4 };

  ~EncodeFilter() override;

  // Opens the encoder for the frames the context's output parameters describe
  // and publishes the encoder's parameters there.
  bool Init(MediaContext* ctx) override;
  // Encodes one frame and passes on every packet that is ready.
  bool Filter(MediaContext* ctx, const std::shared_ptr<AVFrame>& frame) override;
  // Drains the encoder into the next stage (after a cancel too, so that every
  // frame that got here reaches the file), then closes the next stage.
  void Close(MediaContext* ctx) override;

  bool InitHwaccelEncoder(MediaContext* ctx);
  bool InitSoftwareEncoder(MediaContext* ctx);
  bool ConfigureEncContext(MediaContext* ctx);
  std::shared_ptr<AVFrame> PreprocessInputFrame(const std::shared_ptr<AVFrame>& frame) const;
  // A new codec context of the same kind, configured again.
  bool Reset(MediaContext* ctx);
  // Encodes one frame to the end, then reopens the encoder.
  bool Test(MediaContext* ctx, const std::shared_ptr<AVFrame>& frame, std::shared_ptr<QOMPacket>& out);

  int encoder_kind() const { return encoder_kind_; }
  const std::shared_ptr<AVCodecContext>& enc_ctx() const { return enc_ctx_; }

  // Settings, filled in by the builder before Init; -1 keeps the encoder's default.
  int stream_index_ = -1;
  int bit_rate_ = -1;
  int max_b_frames_ = -1;
  int gop_size_ = -1;
  int thread_count_ = -1;
  bool use_hwaccel_ = true;
  bool realtime_ = true;
  std::string preset_;
  std::string tune_;
  AVCodecID codec_id_ = AV_CODEC_ID_H264;
  // The rate the frames come at (the encoder's time base, the rate written
  // into the stream); unset, the input stream's.
  AVRational frame_rate_{0, 0};
  // The file the packets end up in, named by failure lines.
  std::string output_path_;

 private:
  // The two set-up paths: one algorithm, two codec-context factories.
  bool SetUpEncoder(MediaContext* ctx, bool hardware);
  // Passes on every packet the encoder has ready; false when the encoder
  // failed or the next stage refused a packet.
  bool PassReadyPackets(MediaContext* ctx);

  std::shared_ptr<AVCodecContext> enc_ctx_;
  std::unique_ptr<Encoder> encoder_;
  int encoder_kind_ = kUnknown;
  // One frame period in the input stream's time base, the time base the
  // packets' timestamps are in; 0 when the stream has no frame rate.
  int64_t frame_duration_ = 0;
};

}  // namespace vlq
