// Decoder and encoder: N packets give N frames after draining, the fixed log
// lines of the non-success results, and the hardware fall-back of this platform.

#include <cstring>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/opt.h>
}

#include "av_toolbox/codec_util.h"
#include "av_toolbox/decoder.h"
#include "av_toolbox/demuxer.h"
#include "av_toolbox/encoder.h"
#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/frame_util.h"
#include "test_clips.h"

namespace vlq {
namespace {

using test::LogCapture;

// Tallies one decode: `packets` counts the video packets sent, `formats` gets one entry per frame
// received, and `last_code` is the result that ended the drain.
struct DecodeResult {
  int packets = 0;
  int frames = 0;
  int last_code = 0;
  std::vector<int> formats;
};

// Opens a decoder on the file's video stream through `make_context` and
// decodes every video packet, receiving once per packet, then drains.
template <typename MakeContext>
DecodeResult DecodeFile(const std::string& path, MakeContext make_context) {
  DecodeResult result;
  Demuxer demuxer(path);
  // EXPECT is used here because ASSERT needs a void function. A failure is recorded and the code
  // goes on, so the null checks below must return before anything is dereferenced.
  EXPECT_EQ(demuxer.Open(nullptr), 0);
  AVStream* st = demuxer.video_stream();
  if (st == nullptr) return result;
  auto ctx = make_context(st->codecpar->codec_id);
  if (!ctx) {
    ADD_FAILURE() << "no decode context";
    return result;
  }
  // Copying the stream's parameters overwrites pix_fmt with the stream's own format, so the
  // VideoToolbox request is kept here and put back afterwards.
  const AVPixelFormat requested = ctx->pix_fmt;
  EXPECT_EQ(avcodec_parameters_to_context(ctx.get(), st->codecpar), 0);
  if (requested == AV_PIX_FMT_VIDEOTOOLBOX) ctx->pix_fmt = requested;  // as the decode filter does
  Decoder decoder(ctx);
  EXPECT_EQ(decoder.Open(), 0);

  auto take = [&](const std::shared_ptr<AVFrame>& frame) {
    ++result.frames;
    result.formats.push_back(frame->format);
  };
  std::shared_ptr<QOMPacket> pkt;
  while (demuxer.NextPacket(pkt) == 0) {
    // The clip may carry sound too; sending its packets to the video decoder would fail and spoil
    // the packet count.
    if (pkt->stream_index != st->index) continue;
    ++result.packets;
    EXPECT_EQ(decoder.SendPacket(pkt), 0);
    std::shared_ptr<AVFrame> frame;
    // One receive per packet is enough: a decoder that holds frames back answers EAGAIN here, and
    // those frames come out in the drain below.
    if (decoder.ReceiveFrame(frame) == 0) take(frame);
  }
  // After this the decoder accepts no more input and hands out what it still holds. The loop stops
  // at the first non-zero code, which is AVERROR_EOF when the drain ran to its end.
  decoder.SendEOF();
  std::shared_ptr<AVFrame> frame;
  while ((result.last_code = decoder.ReceiveFrame(frame)) == 0) take(frame);
  return result;
}

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override { InitFFmpeg(); }
};

TEST_F(CodecTest, DecodingNPacketsAndDrainingGivesNFrames) {
  for (const std::string* path : {&test::H264AacMp4(), &test::HevcMp4()}) {
    SCOPED_TRACE(*path);
    const DecodeResult r = DecodeFile(*path, [](AVCodecID id) { return NewAVDecodeContextFromID(id); });
    EXPECT_GT(r.packets, 0);
    EXPECT_EQ(r.frames, r.packets);
    EXPECT_EQ(r.last_code, AVERROR_EOF);
  }
}

TEST_F(CodecTest, HardwareH264DecodeFallsBackToSoftware) {
  struct Case {
    const std::string* path;
    AVPixelFormat software_format;
  };
  // Two chroma layouts show that the fall-back takes the format of the stream itself and not a
  // fixed YUV420P.
  const Case cases[] = {{&test::H264AacMp4(), AV_PIX_FMT_YUV420P}, {&test::H264Yuv422Mp4(), AV_PIX_FMT_YUV422P}};
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.path);
    LogCapture log;
    const DecodeResult r =
        DecodeFile(*c.path, [](AVCodecID id) { return NewAVHwaccelDecodeContextFromID(id, true); });
    EXPECT_GT(r.packets, 0);
    EXPECT_EQ(r.frames, r.packets);
    for (int format : r.formats) ASSERT_EQ(format, c.software_format);
    // At least once, not exactly once: FFmpeg may ask for the pixel format more than once while it
    // decodes one stream.
    EXPECT_GE(log.Count("videotoolbox init err:"), 1);
    EXPECT_GE(log.Count("use h264 decode."), 1);
    EXPECT_EQ(log.Count("use videotoolbox decode."), 0);
  }
}

TEST_F(CodecTest, DecoderResultsAndTheirLogLines) {
  Demuxer demuxer(test::H264AacMp4());
  ASSERT_EQ(demuxer.Open(nullptr), 0);
  AVStream* st = demuxer.video_stream();
  auto ctx = NewAVDecodeContextFromID(st->codecpar->codec_id);
  ASSERT_EQ(avcodec_parameters_to_context(ctx.get(), st->codecpar), 0);
  Decoder decoder(ctx);
  ASSERT_EQ(decoder.Open(), 0);

  // A frame of our own put in `out` beforehand: comparing pointers then shows whether a failed
  // ReceiveFrame left the caller's frame alone.
  const auto marker = NewAVFrame();
  std::shared_ptr<AVFrame> out = marker;
  {
    LogCapture log;
    // Nothing has been sent yet, so the decoder can only ask for input. That is routine while
    // decoding, hence one VERBOSE line and no error.
    EXPECT_EQ(decoder.ReceiveFrame(out), AVERROR(EAGAIN));
    EXPECT_EQ(out, marker);
    EXPECT_EQ(log.Count("[VERBOSE "), 1);
    EXPECT_EQ(log.Count("receive frame err egain, need to send new input"), 1);
  }
  std::shared_ptr<QOMPacket> pkt;
  // Packets of the two streams are interleaved, so read on until the first one that belongs to the
  // video.
  do {
    ASSERT_EQ(demuxer.NextPacket(pkt), 0);
  } while (pkt->stream_index != st->index);
  ASSERT_EQ(decoder.SendPacket(pkt), 0);
  // One packet and then the end means exactly one frame to come: the first receive gives it and
  // the next one reports the end.
  decoder.SendEOF();
  EXPECT_EQ(decoder.ReceiveFrame(out), 0);
  EXPECT_NE(out, marker);
  out = marker;
  LogCapture log;
  EXPECT_EQ(decoder.ReceiveFrame(out), AVERROR_EOF);
  EXPECT_EQ(out, marker);
  // Once draining has begun FFmpeg refuses further packets with AVERROR_EOF.
  EXPECT_EQ(decoder.SendPacket(pkt), AVERROR_EOF);
  EXPECT_EQ(log.Count("receive ReceiveFrameframe err eof"), 1);
  EXPECT_EQ(log.Count("send_packet:End of file"), 1);
  // Two results are logged above, yet a single line is at ERROR level.
  EXPECT_EQ(log.Count("[ERROR "), 1);
}

TEST_F(CodecTest, DecoderOpenFailureIsLogged) {
  // A context for an encoder-only codec cannot be opened as a decoder.
  auto ctx = NewAVCodecContext(avcodec_find_encoder(AV_CODEC_ID_H264));
  // The context keeps the H.264 codec id it was made with while its codec is now HEVC, and FFmpeg
  // refuses to open such a mismatch.
  ctx->codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  Decoder decoder(ctx);
  LogCapture log;
  EXPECT_LT(decoder.Open(), 0);
  EXPECT_EQ(log.Count("avcodec open failed:"), 1);
}

// A 160x120 software encode context for `id` with 1/30 time base.
std::shared_ptr<AVCodecContext> SmallEncodeContext(AVCodecID id) {
  auto ctx = NewAVEncodeContextFromID(id);
  if (!ctx) return ctx;
  ctx->width = 160;
  ctx->height = 120;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 30};
  // Puts the parameter sets in the context's extradata, where the test looks for them after Open.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // x265 prints through its own logger, so its level has to be set through its own parameters, and
  // before the encoder is opened.
  if (id == AV_CODEC_ID_HEVC) av_opt_set(ctx->priv_data, "x265-params", "log-level=error", 0);
  return ctx;
}

// Makes a picture that differs from one pts to the next. The chroma planes of 4:2:0 have half the
// rows, 60 for 120, and 128 is neutral, so the picture is grey.
std::shared_ptr<AVFrame> GreyFrame(int64_t pts) {
  auto frame = NewAVFrame(160, 120, AV_PIX_FMT_YUV420P, 32);
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? 120 : 60;
    for (int y = 0; y < rows; ++y) {
      // Fills whole rows, padding included. Luma grows by 1 per row and 7 per frame and wraps at
      // 256: pts 3, row 10 gives 31, while pts 20, row 119 gives 259, stored as 3.
      memset(frame->data[plane] + y * frame->linesize[plane], plane == 0 ? int((pts * 7 + y) & 0xff) : 128,
             frame->linesize[plane]);
    }
  }
  frame->pts = pts;
  return frame;
}

TEST_F(CodecTest, EncodesThirtyFramesAndDrains) {
  for (AVCodecID id : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}) {
    SCOPED_TRACE(avcodec_get_name(id));
    auto ctx = SmallEncodeContext(id);
    ASSERT_TRUE(ctx);
    Encoder encoder(ctx);
    ASSERT_EQ(encoder.Open(), 0);
    EXPECT_GT(ctx->extradata_size, 0);  // global header

    // Counts over both loops. The encoder may hold frames back, so how the 30 packets split
    // between sending and draining is left open.
    int packets = 0;
    std::shared_ptr<QOMPacket> pkt;
    for (int i = 0; i < 30; ++i) {
      auto frame = GreyFrame(i);
      // Differs from the default picture type, so a reset made on the caller's own frame would
      // show in the check after sending.
      frame->pict_type = AV_PICTURE_TYPE_I;
      ASSERT_EQ(encoder.SendFrame(frame), 0);
      EXPECT_EQ(frame->pict_type, AV_PICTURE_TYPE_I);  // the caller's frame is untouched
      // A new capture on every pass, so that the count of 1 below is about this one receive.
      LogCapture log;
      const int ret = encoder.ReceivePacket(pkt);
      if (ret == 0) {
        ++packets;
        EXPECT_EQ(pkt->media_type, 0);
      } else {
        EXPECT_EQ(ret, AVERROR(EAGAIN));
        // Unlike Decoder::ReceiveFrame, which leaves its output alone, a failed ReceivePacket must
        // empty `pkt`, even if it still held the packet of an earlier pass.
        EXPECT_FALSE(pkt);
        EXPECT_EQ(log.Count("receive pkt err EAGAIN, output is not availble now"), 1);
      }
    }
    ASSERT_EQ(encoder.SendEOF(), 0);
    int ret = 0;
    LogCapture log;
    while ((ret = encoder.ReceivePacket(pkt)) == 0) {
      ++packets;
      EXPECT_EQ(pkt->media_type, 0);
    }
    EXPECT_EQ(ret, AVERROR_EOF);
    EXPECT_FALSE(pkt);
    EXPECT_EQ(log.Count("receive pkt warning:End of file"), 1);
    EXPECT_EQ(packets, 30);
  }
}

TEST_F(CodecTest, EncoderRefusalsAreWarnings) {
  auto ctx = SmallEncodeContext(AV_CODEC_ID_H264);
  Encoder encoder(ctx);
  ASSERT_EQ(encoder.Open(), 0);
  // Starting the drain with no frame sent is accepted; from here on the encoder takes no frames.
  ASSERT_EQ(encoder.SendEOF(), 0);
  LogCapture log;
  EXPECT_EQ(encoder.SendFrame(GreyFrame(0)), AVERROR_EOF);
  EXPECT_EQ(log.Count("send frame err:End of file"), 1);
  EXPECT_EQ(log.Count("[WARNING "), 1);
}

TEST_F(CodecTest, EncoderOpenFailureNamesTheCodec) {
  auto ctx = NewAVEncodeContextFromID(AV_CODEC_ID_H264);
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 30};  // no size: the encoder refuses
  Encoder encoder(ctx);
  LogCapture log;
  EXPECT_LT(encoder.Open(), 0);
  EXPECT_EQ(log.Count("avcodec open encoder:h264 failed:"), 1);
}

}  // namespace
}  // namespace vlq
