/*
 * Runs a clip through a scale, encode and mux chain, either by a plain loop on the calling thread
 * or inside a MediaPipe, and reads the result back with ffprobe and ffmpeg. Video is decoded,
 * scaled, then encoded into the sink, while audio packets go straight to that same sink undecoded.
 * Both ways fill the same result: whether setup succeeded, how the run ended, how many frames
 * passed the scaler and whether the sink finished cleanly. The scaler's frame count also decides
 * when a requested cancel takes place.
 */
#include "transcode.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "av_toolbox/codec_util.h"
#include "av_toolbox/decoder.h"
#include "av_toolbox/demuxer.h"
#include "editor/file_media_src.h"
#include "editor/filter/decode_filter.h"
#include "editor/media_pipe.h"
#include "support/TestSupport.h"
#include "test_clips.h"

namespace vlq::test {

// Puts the scaled size and pixel format into the output parameters before passing Init on, so the
// stages behind it are set up for the frames they will get, not for the source's.
bool ScaleStage::Init(MediaContext* ctx) {
  AVCodecParameters* par = ctx->output_stream.codecpar.get();
  par->width = width_;
  par->height = height_;
  par->format = AV_PIX_FMT_YUV420P;
  return next_filter_->Init(ctx);
}

bool ScaleStage::Filter(MediaContext* ctx, const std::shared_ptr<AVFrame>& frame) {
  // A frame that arrives after a cancel is dropped and reported as accepted, so a cancel is not
  // mistaken for a refusal.
  if (ctx->cancel) return true;
  if (!scaler_) scaler_ = std::make_unique<Scaler>(width_, height_, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR);
  std::shared_ptr<AVFrame> out;
  if (!scaler_->Init(frame) || scaler_->ScaleFrame(frame, out) < 0) return false;
  // Counted before the frame is handed on, so on_frame already sees it included; a frame the next
  // stage refuses counts too.
  ++passed;
  const bool accepted = next_filter_->Filter(ctx, out);
  if (on_frame) on_frame(ctx);
  return accepted;
}

TranscodeChain::TranscodeChain(const std::string& output, const TranscodeOptions& options)
    : scale(std::make_shared<ScaleStage>(options.width, options.height)),
      encode(std::make_shared<EncodeFilter>()),
      sink(std::make_shared<MuxSink>("mp4", output)) {
  sink->spherical_mapping_ = "equirectangular";
  sink->stereo_mode_ = options.stereo_mode;
  encode->use_hwaccel_ = options.hardware;
  encode->codec_id_ = options.codec;
  encode->bit_rate_ = options.bit_rate;
  encode->gop_size_ = options.gop_size;
  encode->output_path_ = output;
  encode->next_filter_ = sink;
  scale->next_filter_ = encode;
}

// The parameters are copied, so ScaleStage::Init can change them without touching the demuxer's
// stream. The stream itself is only pointed to, so its demuxer must outlive the context.
void FillContext(MediaContext& ctx, AVStream* stream) {
  ctx.src_index = 0;
  ctx.input_stream = stream;
  ctx.output_stream.codecpar = NewAVCodecParameters();
  avcodec_parameters_copy(ctx.output_stream.codecpar.get(), stream->codecpar);
}

namespace {

TranscodeResult TranscodeDirectly(const std::string& input, const std::string& output,
                                  const TranscodeOptions& options) {
  TranscodeResult result;
  Demuxer demuxer(input);
  if (demuxer.Open(nullptr) != 0 || demuxer.video_stream() == nullptr) return result;
  AVStream* video = demuxer.video_stream();
  AVStream* audio = options.audio ? demuxer.audio_stream() : nullptr;
  TranscodeChain chain(output, options);

  MediaContext video_ctx, audio_ctx;
  FillContext(video_ctx, video);
  // Video is set up before audio because the sink numbers its streams in Init order and the tests
  // look for video at index 0.
  if (!chain.scale->Init(&video_ctx)) return result;
  if (audio != nullptr) {
    FillContext(audio_ctx, audio);
    if (!chain.sink->Init(&audio_ctx)) return result;
  }
  result.prepared = true;

  auto dec_ctx = NewAVDecodeContextFromID(video->codecpar->codec_id);
  avcodec_parameters_to_context(dec_ctx.get(), video->codecpar);
  Decoder decoder(dec_ctx);
  decoder.Open();

  bool cancelled = false;
  // Takes every frame the decoder has ready, since one packet may yield none or several. With
  // cancel_after 10, the tenth frame still goes through the chain, then both contexts are flagged
  // and the loops stop.
  auto feed_frames = [&] {
    std::shared_ptr<AVFrame> frame;
    while (!cancelled && !result.refused && decoder.ReceiveFrame(frame) == 0) {
      if (!chain.scale->Filter(&video_ctx, frame)) result.refused = true;
      if (chain.scale->passed == options.cancel_after) {
        cancelled = true;
        video_ctx.cancel = true;
        audio_ctx.cancel = true;
        chain.scale->Cancel(&video_ctx);
      }
    }
  };
  std::shared_ptr<QOMPacket> pkt;
  while (!cancelled && !result.refused && demuxer.NextPacket(pkt) == 0) {
    if (pkt->stream_index == video->index) {
      decoder.SendPacket(pkt);
      feed_frames();
    } else if (audio != nullptr && pkt->stream_index == audio->index) {
      if (!chain.sink->Filter(&audio_ctx, pkt)) result.refused = true;
    }
  }
  // At the end of input the decoder may still hold frames back for reordering; without this drain
  // the last ones would be missing from the file.
  if (!cancelled && !result.refused) {
    decoder.SendEOF();
    feed_frames();
  }
  if (options.interrupt_before_close) chain.sink->Interrupt();
  // Closing happens after a cancel or a refusal as well, and FinishedCleanly is asked only once
  // both streams are closed.
  chain.scale->Close(&video_ctx);
  if (audio != nullptr) chain.sink->Close(&audio_ctx);
  result.frames_encoded = chain.scale->passed;
  result.finished = chain.sink->FinishedCleanly();
  // A refusal outranks a cancel when both happened on the same frame.
  result.ending = result.refused ? Ending::kError : cancelled ? Ending::kCancel : Ending::kEnd;
  return result;
}

TranscodeResult TranscodeInPipe(const std::string& input, const std::string& output, const TranscodeOptions& options) {
  TranscodeResult result;
  TranscodeChain chain(output, options);
  auto src = std::make_shared<FileMediaSrc>(input);
  auto decode = std::make_shared<DecodeFilter>(false, true, -1);
  decode->next_filter_ = chain.scale;
  src->video_sink_ = decode;
  if (options.audio) src->audio_sink_ = chain.sink;

  auto pipe = std::make_shared<MediaPipe>();
  pipe->AddMediaSrc(src);
  result.prepared = pipe->Prepare();
  if (!result.prepared) return result;
  // A promise takes one value only and throws on a second, so just one of the three ending
  // callbacks may run.
  std::promise<void> finished;
  pipe->on_end_ = [&] {
    result.ending = Ending::kEnd;
    finished.set_value();
  };
  pipe->on_cancel_ = [&] {
    result.ending = Ending::kCancel;
    finished.set_value();
  };
  pipe->on_error_ = [&](int) {
    result.ending = Ending::kError;
    finished.set_value();
  };
  chain.scale->on_frame = [&](MediaContext* ctx) {
    if (chain.scale->passed != options.cancel_after) return;
    pipe->Cancel();
    // The source sets the flag from the pipe's thread; waiting here keeps
    // further frames from reaching the encoder meanwhile.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ctx->cancel && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  pipe->Run();
  // The pipe may already have ended by now; the promise keeps its value, so taking the future
  // after Run loses nothing.
  auto done = finished.get_future();
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the pipe never finished";
    pipe->Cancel();
  }
  // The callbacks hold references to this function's locals, so it must not return before one of
  // them has reported, even after the timeout.
  done.wait();
  pipe->Release();
  result.refused = result.ending == Ending::kError;
  result.frames_encoded = chain.scale->passed;
  result.finished = chain.sink->FinishedCleanly();
  return result;
}

}  // namespace

TranscodeResult Transcode(const std::string& input, const std::string& output, const TranscodeOptions& options) {
  return options.pipe ? TranscodeInPipe(input, output, options) : TranscodeDirectly(input, output, options);
}

Probe ProbeFile(const std::string& path) {
  Probe probe;
  const std::string text_path = ScratchPath("probe.txt");
  auto streams = halvo_test::runProcess(
      "ffprobe", {"-v", "error", "-count_packets", "-show_streams", "-of", "default", path}, text_path);
  if (streams.exitStatus != 0) return probe;
  probe.ok = true;
  std::istringstream lines(streams.output);
  std::string line;
  bool in_side_data = false;
  while (std::getline(lines, line)) {
    if (line == "[STREAM]") {
      probe.streams.emplace_back();
    } else if (line == "[SIDE_DATA]") {
      in_side_data = true;
    } else if (line == "[/SIDE_DATA]") {
      in_side_data = false;
    } else if (!probe.streams.empty() && line.find('=') != std::string::npos) {
      // Splits at the first equals sign. "codec_name=h264" is stored under codec_name;
      // "projection=equirectangular" inside a side data block is stored under side:projection, so
      // it cannot overwrite a stream field of the same name.
      const std::string key = line.substr(0, line.find('='));
      const std::string value = line.substr(line.find('=') + 1);
      if (in_side_data && key == "side_data_type") {
        if (probe.streams.back()["codec_type"] == "video") probe.side_data_types.push_back(value);
      } else {
        probe.streams.back()[(in_side_data ? "side:" : "") + key] = value;
      }
    }
  }
  auto packets = halvo_test::runProcess(
      "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags", "-of", "csv=p=0", path},
      text_path);
  std::istringstream flags(packets.output);
  while (std::getline(flags, line)) {
    // The flags text starts with K for a key frame, so "K__" gives true and "___" gives false, one
    // entry per video packet.
    if (!line.empty()) probe.video_key_flags.push_back(line[0] == 'K');
  }
  return probe;
}

// Stream copy makes the digest cover the encoded packets rather than decoded sound. A failed run
// gives an empty string, so callers must check for that before comparing two digests.
std::string AudioDigest(const std::string& path) {
  auto run = halvo_test::runProcess(
      "ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-c", "copy", "-f", "md5", "-"},
      ScratchPath("md5.txt"));
  return run.exitStatus == 0 ? run.output : "";
}

}  // namespace vlq::test
