// The object factories: defaults of what they make, the hardware stand-ins of
// this platform, and (under ASan) that every deleter frees what it owns.

#include <cstring>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "av_toolbox/codec_util.h"
#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/filter_util.h"
#include "av_toolbox/frame_util.h"
#include "av_toolbox/packet_util.h"
#include "av_toolbox/stream_util.h"
#include "test_clips.h"

namespace vlq {
namespace {

using test::LogCapture;

TEST(PacketFactoryTest, NewPacketHasDefaultsAndNoMediaType) {
  auto pkt = NewPacket();
  ASSERT_TRUE(pkt);
  // No media type, the same value the demuxer gives to packets of a stream it did not choose.
  EXPECT_EQ(pkt->media_type, -1);
  EXPECT_EQ(pkt->data, nullptr);
  EXPECT_EQ(pkt->buf, nullptr);
  EXPECT_EQ(pkt->size, 0);
  // Unset times are AV_NOPTS_VALUE and not 0, because 0 is a valid time.
  EXPECT_EQ(pkt->pts, AV_NOPTS_VALUE);
  EXPECT_EQ(pkt->dts, AV_NOPTS_VALUE);
  EXPECT_EQ(pkt->pos, -1);
}

TEST(PacketFactoryTest, DataPacketsOwnAPaddedCopy) {
  const uint8_t payload[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  auto video = NewH264Packet(payload, sizeof(payload), 3000, 1500, true, 2);
  ASSERT_TRUE(video && video->buf);
  // The packet must hold its own copy, since the caller's array may be gone before the packet is
  // used.
  EXPECT_NE(video->data, payload);
  EXPECT_EQ(0, memcmp(video->data, payload, sizeof(payload)));
  EXPECT_EQ(video->size, int(sizeof(payload)));
  // FFmpeg's readers may run past the end of the data, so the buffer needs the padding on top of
  // the 7 payload bytes, while `size` stays 7.
  EXPECT_GE(video->buf->size, sizeof(payload) + AV_INPUT_BUFFER_PADDING_SIZE);
  EXPECT_EQ(video->media_type, 0);
  EXPECT_EQ(video->pts, 3000);
  EXPECT_EQ(video->dts, 1500);
  EXPECT_EQ(video->stream_index, 2);
  EXPECT_EQ(video->flags, AV_PKT_FLAG_KEY);
  EXPECT_EQ(NewH264Packet(payload, sizeof(payload), 0, 0, false, 0)->flags, 0);

  // An AAC packet takes a single time, used for both pts and dts, as sound is not reordered. It is
  // marked as a key packet without being asked.
  auto audio = NewAACPacket(payload, 3, 1024, 1);
  EXPECT_EQ(audio->media_type, 1);
  EXPECT_EQ(audio->pts, 1024);
  EXPECT_EQ(audio->dts, 1024);
  EXPECT_EQ(audio->flags, AV_PKT_FLAG_KEY);
  EXPECT_EQ(audio->size, 3);
}

TEST(PacketFactoryTest, PacketWorksWithFFmpegsPacketCalls) {
  const uint8_t payload[] = {1, 2, 3, 4};
  auto src = NewH264Packet(payload, sizeof(payload), 10, 10, true, 0);
  auto dst = NewPacket();
  // Works because a QOMPacket can be passed as a plain AVPacket. The reference shares the source's
  // buffer and does not copy the bytes.
  ASSERT_EQ(av_packet_ref(dst.get(), src.get()), 0);
  EXPECT_EQ(dst->media_type, -1);  // FFmpeg copies only the AVPacket part
  EXPECT_EQ(dst->pts, 10);
  // Drops the source's reference first: the buffer is counted, so the bytes must stay readable
  // through `dst`.
  av_packet_unref(src.get());
  EXPECT_EQ(0, memcmp(dst->data, payload, sizeof(payload)));
}

TEST(FrameFactoryTest, SizedFrameHasBuffersAndCloneSharesThem) {
  auto frame = NewAVFrame(160, 120, AV_PIX_FMT_YUV420P, 32);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 160);
  EXPECT_EQ(frame->height, 120);
  EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
  ASSERT_NE(frame->data[0], nullptr);
  // The last argument of NewAVFrame is the alignment, so each row's stride is a multiple of it;
  // 160 is already 5 times 32.
  EXPECT_EQ(frame->linesize[0] % 32, 0);
  frame->pts = 42;

  auto clone = CloneAVFrame(frame);
  EXPECT_NE(clone.get(), frame.get());
  // The clone is a new AVFrame with its own fields but the same pixels, so writing to the pixels
  // of one would show in the other.
  EXPECT_EQ(clone->data[0], frame->data[0]);
  EXPECT_EQ(clone->pts, 42);

  // Without a size only the frame itself is made. Its buffers have to come from elsewhere, such as
  // a decoder.
  auto empty = NewAVFrame();
  EXPECT_EQ(empty->data[0], nullptr);
}

TEST(FrameFactoryTest, AudioFrameHasLayoutAndSamples) {
  auto frame = NewAudioFrame(AV_CH_LAYOUT_STEREO, 48000, 1024, AV_SAMPLE_FMT_FLTP);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->ch_layout.nb_channels, 2);
  EXPECT_EQ(frame->sample_rate, 48000);
  EXPECT_EQ(frame->nb_samples, 1024);
  EXPECT_NE(frame->data[0], nullptr);
  // FLTP is planar, so each channel has its own plane and stereo fills data[1] as well. An
  // interleaved format would use data[0] alone.
  EXPECT_NE(frame->data[1], nullptr);
}

TEST(FrameFactoryTest, PixelBufferCopyIsEmptyWithoutCoreVideo) {
  LogCapture log;
  // A null buffer must not crash: it is reported as pixel format 0 and gives an empty frame.
  EXPECT_FALSE(CopyCVPixelBufferToFrame(nullptr));
  EXPECT_EQ(log.Count("Unsupported pixel format:0"), 1);
}

TEST(StreamFactoryTest, StreamRecordsCarryTheirParameters) {
  const uint8_t extradata[] = {1, 0x64, 0, 0x0c, 0xff};
  auto h264 = NewH264Stream(160, 120, {30, 1}, {1, 90000}, AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P,
                            extradata, sizeof(extradata));
  ASSERT_TRUE(h264);
  const AVCodecParameters* par = h264->codecpar;
  EXPECT_EQ(par->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(par->codec_id, AV_CODEC_ID_H264);
  EXPECT_EQ(par->width, 160);
  EXPECT_EQ(par->height, 120);
  EXPECT_EQ(par->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(h264->avg_frame_rate.num, 30);
  EXPECT_EQ(h264->time_base.den, 90000);
  ASSERT_EQ(par->extradata_size, int(sizeof(extradata)));
  EXPECT_EQ(0, memcmp(par->extradata, extradata, sizeof(extradata)));
  // FFmpeg requires zeroed padding after the extradata. With 5 bytes given, the check starts at
  // index 5, just past `extradata_size`.
  for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) ASSERT_EQ(par->extradata[sizeof(extradata) + i], 0);

  const uint8_t asc[] = {0x11, 0x90};
  auto aac = NewAACStream(AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2, 48000, asc, sizeof(asc), {1, 48000});
  EXPECT_EQ(aac->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(aac->codecpar->codec_id, AV_CODEC_ID_AAC);
  EXPECT_EQ(aac->codecpar->ch_layout.nb_channels, 2);
  EXPECT_EQ(aac->codecpar->sample_rate, 48000);
  EXPECT_EQ(aac->codecpar->frame_size, 1024);
  EXPECT_EQ(aac->codecpar->extradata_size, 2);
  // A layout mask of 0 means none was given, and the channel count, here 1, decides the layout.
  // Null extradata of size 0 is accepted too.
  EXPECT_EQ(NewAACStream(AV_SAMPLE_FMT_FLTP, 0, 1, 44100, nullptr, 0, {1, 44100})->codecpar->ch_layout.nb_channels, 1);
}

TEST(StreamFactoryTest, OutputContextGetsStreamsItOwns) {
  // The directory does not exist and the call still succeeds, so making the context does not open
  // the output file.
  auto ctx = NewOutputAVFormatContext("mp4", "/nonexistent/out.mp4");
  ASSERT_TRUE(ctx);
  EXPECT_STREQ(ctx->oformat->name, "mp4");
  // Streams are numbered in the order they are added. They belong to the context and go with it,
  // so `first` and `second` must not be used after `ctx` is gone.
  auto first = AddAVStream(ctx);
  auto second = AddAVStream(ctx);
  EXPECT_EQ(first->index, 0);
  EXPECT_EQ(second->index, 1);
  EXPECT_EQ(ctx->nb_streams, 2u);
  // Guessed from the name when no format is given.
  EXPECT_STREQ(NewOutputAVFormatContext("", "x.mkv")->oformat->name, "matroska");
}

TEST(CodecFactoryTest, SoftwareContextsAndMissingCodecs) {
  EXPECT_TRUE(NewAVCodecParameters());
  auto dec = NewAVDecodeContextFromID(AV_CODEC_ID_H264);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->codec_id, AV_CODEC_ID_H264);
  EXPECT_TRUE(av_codec_is_decoder(dec->codec));
  EXPECT_TRUE(NewAVDecodeContextFromName("hevc"));
  auto enc = NewAVEncodeContextFromID(AV_CODEC_ID_H264);
  ASSERT_TRUE(enc);
  // The name is fixed on purpose: these tests need an FFmpeg built with libx264, and with libx265
  // for HEVC.
  EXPECT_STREQ(enc->codec->name, "libx264");
  EXPECT_TRUE(NewAVCodecContext(avcodec_find_encoder(AV_CODEC_ID_HEVC)));

  LogCapture log;
  EXPECT_FALSE(NewAVDecodeContextFromName("no_such_decoder"));
  EXPECT_FALSE(NewAVEncodeContextFromName("no_such_encoder"));
  EXPECT_FALSE(NewAVDecodeContextFromID(AV_CODEC_ID_NONE));
  EXPECT_EQ(log.Count("unable to find decoder:no_such_decoder"), 1);
  EXPECT_EQ(log.Count("unable to find encoder name:no_such_encoder"), 1);
  // AV_CODEC_ID_NONE has the value 0, which is the ID in the line.
  EXPECT_EQ(log.Count("unable to find decoder ID:0"), 1);
}

TEST(CodecFactoryTest, HardwareContextsOnThisPlatform) {
  LogCapture log;
  // H.265 never gets a hardware decode context, silently.
  EXPECT_FALSE(NewAVHwaccelDecodeContextFromID(AV_CODEC_ID_HEVC, true));
  // An empty log is part of the contract: the caller gets an empty context and has to choose a
  // software decoder itself.
  EXPECT_EQ(log.Text(), "");
}

TEST(CodecFactoryTest, HardwareH264DecodeAsksForVideoToolbox) {
  auto ctx = NewAVHwaccelDecodeContextFromID(AV_CODEC_ID_H264, false);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->pix_fmt, AV_PIX_FMT_VIDEOTOOLBOX);
  // FFmpeg calls this function while decoding, with the formats it can offer. The context
  // therefore only asks for VideoToolbox, and the real choice falls later.
  EXPECT_EQ(ctx->get_format, &UseVideoToolboxPixelFormat);
}

// No hardware encoder here: the software encoder of the same codec stands in,
// with one WARNING naming both.
TEST(CodecFactoryTest, HardwareEncodingFallsBackToTheSoftwareEncoderOfTheCodec) {
  const struct {
    // The H.264 line names the encoder it looked for, while the HEVC line names only the codec, so
    // the phrase is part of each case.
    AVCodecID id;
    const char* hardware;
    const char* software;
  } cases[] = {{AV_CODEC_ID_H264, "the hardware encoder h264_videotoolbox", "libx264"},
               {AV_CODEC_ID_HEVC, "a hardware encoder for hevc", "libx265"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.software);
    LogCapture log;
    auto ctx = NewAVHwaccelEncodeContextFromID(c.id);
    ASSERT_TRUE(ctx);
    EXPECT_STREQ(ctx->codec->name, c.software);
    // For HEVC this builds "a hardware encoder for hevc is not available here; using the software
    // encoder libx265".
    EXPECT_EQ(log.Count(std::string(c.hardware) + " is not available here; using the software encoder " + c.software),
              1);
    EXPECT_EQ(log.Count("[WARNING "), 1);
  }
}

TEST(CodecFactoryTest, VideoToolboxChoiceFallsBackToTheOfferedSoftwareFormat) {
  auto ctx = NewAVHwaccelDecodeContextFromID(AV_CODEC_ID_H264);
  ASSERT_TRUE(ctx);
  struct Case {
    std::vector<AVPixelFormat> offered;
    AVPixelFormat chosen;
  };
  // Each list ends with AV_PIX_FMT_NONE, as FFmpeg's own lists do; without it the search would run
  // off the array. VAAPI and VDPAU are hardware formats and must be passed over even when first,
  // and YUVJ420P must come back as it is, not as YUV420P.
  const Case cases[] = {
      {{AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE}, AV_PIX_FMT_YUV420P},
      {{AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_NONE}, AV_PIX_FMT_YUVJ420P},
      {{AV_PIX_FMT_VDPAU, AV_PIX_FMT_YUV422P, AV_PIX_FMT_NONE}, AV_PIX_FMT_YUV422P},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // Called directly, as FFmpeg would do it, so the choice is tested without opening a decoder.
    EXPECT_EQ(UseVideoToolboxPixelFormat(ctx.get(), c.offered.data()), c.chosen);
    EXPECT_EQ(log.Count("videotoolbox init err:"), 1);
    EXPECT_EQ(log.Count("use h264 decode."), 1);
  }
}

TEST(FilterFactoryTest, BitstreamFilterContextTakesTheStreamParameters) {
  const uint8_t extradata[] = {1, 0x64, 0, 0x0c};
  auto st = NewH264Stream(160, 120, {30, 1}, {1, 15360}, AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P,
                          extradata, sizeof(extradata));
  auto bsf = NewAVBSFContext("h264_mp4toannexb", st.get());
  ASSERT_TRUE(bsf);
  EXPECT_EQ(bsf->par_in->codec_id, AV_CODEC_ID_H264);
  EXPECT_EQ(bsf->par_in->extradata_size, int(sizeof(extradata)));
  // The time base is carried over from the stream's {1, 15360}, so that the filter reads packet
  // times in the right unit.
  EXPECT_EQ(bsf->time_base_in.den, 15360);

  LogCapture log;
  // An unknown filter gives an empty result and no log line, unlike the codec factories above, so
  // reporting it is left to the caller.
  EXPECT_FALSE(NewAVBSFContext("no_such_filter", st.get()));
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace vlq
