/*
 * Takes one still from a file: Open makes a new demuxer, and ScreenshotAt seeks it, then runs a
 * single packet through a decoder built for that call.
 */
#include "av_toolbox/video_parser.h"

#include "av_toolbox/codec_util.h"
#include "av_toolbox/decoder.h"
#include "llog.h"

namespace vlq {

namespace {
const AVRational kParserMs = {1, 1000};
}

VideoParser::VideoParser(const std::string& path) : path_(path) {}

bool VideoParser::Open() {
  demuxer_ = std::make_shared<Demuxer>(path_);
  return demuxer_->Open(nullptr) == 0;
}

int VideoParser::ScreenshotAt(int64_t time_ms, std::shared_ptr<AVFrame>& out) {
  // Without an earlier Open there is no demuxer, which gives -1 just like a file without video.
  AVStream* video_stream = demuxer_ ? demuxer_->video_stream() : nullptr;
  if (video_stream == nullptr) return -1;

  // Seek is given a stream index, so the time is in that stream's ticks: 1500 ms at 1/90000 is
  // 135000.
  const int64_t t = av_rescale_q(time_ms, kParserMs, video_stream->time_base);
  if (demuxer_->Seek(video_stream->index, t, AVSEEK_FLAG_BACKWARD) < 0) return -2;

  auto decode_ctx = NewAVDecodeContextFromID(video_stream->codecpar->codec_id);
  if (!decode_ctx) return -3;
  LLOG_CHECK(avcodec_parameters_to_context(decode_ctx.get(), video_stream->codecpar) == 0);
  Decoder decoder(decode_ctx);
  if (decoder.Open() != 0) return -3;

  // The first video packet after the seek is the key frame it landed on.
  std::shared_ptr<QOMPacket> pkt;
  for (;;) {
    if (demuxer_->NextPacket(pkt) != 0) return -3;
    if (pkt && pkt->stream_index == video_stream->index) break;
  }

  decoder.SendPacket(pkt);
  // A decoder may hold a picture back for reordering; ending the stream makes it hand over what
  // this one packet gave.
  decoder.SendEOF();
  std::shared_ptr<AVFrame> frame;
  if (decoder.ReceiveFrame(frame) != 0) return -3;
  frame->pts = av_rescale_q(frame->pts, video_stream->time_base, kParserMs);
  out = frame;
  return 0;
}

}  // namespace vlq
