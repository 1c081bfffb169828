#pragma once
// A transcode chain for the encode filter and the MP4 sink: decoded frames go
// through a scaling stage (standing in for the blend filter) into the encode
// filter and the sink; the input's audio goes straight to the sink.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "av_toolbox/scaler.h"
#include "editor/filter/encode_filter.h"
#include "editor/filter/media_filter.h"
#include "editor/filter/mux_sink.h"

namespace vlq::test {

// Sets the output size and YUV 4:2:0 at Init and scales every frame to it.
class ScaleStage : public MediaFilter<std::shared_ptr<AVFrame>, std::shared_ptr<AVFrame>> {
 public:
  ScaleStage(int width, int height) : width_(width), height_(height) {}
  bool Init(MediaContext* ctx) override;
  // After a cancel frames are accepted and dropped, as the frame
  // synchronisation does, so that exactly `passed` frames reach the encoder.
  bool Filter(MediaContext* ctx, const std::shared_ptr<AVFrame>& frame) override;
  void Close(MediaContext* ctx) override { next_filter_->Close(ctx); }

  // Frames handed to the next stage.
  int passed = 0;
  // Runs after each frame handed on, with the frame's context.
  std::function<void(MediaContext*)> on_frame;

 private:
  int width_;
  int height_;
  std::unique_ptr<Scaler> scaler_;
};

struct TranscodeOptions {
  // Through a media pipe with a file source and a decode filter, or with the
  // stages driven directly from a demuxer and a decoder.
  bool pipe = false;
  int width = 320;
  int height = 160;
  AVCodecID codec = AV_CODEC_ID_H264;
  bool hardware = false;
  int bit_rate = -1;
  // Frames from one key frame to the next at most (the video stitcher's own
  // rule is tested on its output in the video suite).
  int gop_size = 60;
  std::string stereo_mode = "mono";
  bool audio = true;
  // Cancel once this many frames have reached the encode filter (-1: never).
  int cancel_after = -1;
  // Interrupt the sink's output after the last frame, before closing
  // (direct driving only).
  bool interrupt_before_close = false;
};

enum class Ending { kNone, kEnd, kCancel, kError };

struct TranscodeResult {
  bool prepared = false;
  Ending ending = Ending::kNone;
  bool refused = false;    // some stage refused an item
  int frames_encoded = 0;  // frames that reached the encode filter
  bool finished = false;   // the sink finished its file cleanly
};

// The stages behind the decoder, wired as the video stitcher wires them.
struct TranscodeChain {
  TranscodeChain(const std::string& output, const TranscodeOptions& options);
  std::shared_ptr<ScaleStage> scale;
  std::shared_ptr<EncodeFilter> encode;
  std::shared_ptr<MuxSink> sink;
};

// A file source's context for one of its streams: the stream and a copy of
// its parameters.
void FillContext(MediaContext& ctx, AVStream* stream);

// Runs input → decoding → scaling → encode filter → sink, audio straight to the sink.
TranscodeResult Transcode(const std::string& input, const std::string& output, const TranscodeOptions& options);

// What ffprobe says about a file.
struct Probe {
  bool ok = false;
  // key=value of each stream, in file order, side data included.
  std::vector<std::map<std::string, std::string>> streams;
  std::vector<std::string> side_data_types;  // of the video stream
  std::vector<bool> video_key_flags;         // one per video packet
};
Probe ProbeFile(const std::string& path);

// The MD5 of the audio packets as the ffmpeg tool copies them.
std::string AudioDigest(const std::string& path);

}  // namespace vlq::test
