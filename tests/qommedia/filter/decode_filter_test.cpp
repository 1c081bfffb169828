/*
 * Decodes real clips through a decode filter alone and counts the pictures that reach the next
 * stage. The rig opens a clip, builds the context from its video stream and links the filter to a
 * recorder. The order is Init, FeedAll, Close, because the decoder holds some pictures back until
 * Close drains it.
 */
#include "editor/filter/decode_filter.h"

#include <gtest/gtest.h>

#include "av_toolbox/codec_util.h"
#include "av_toolbox/demuxer.h"
#include "stage_recorders.h"
#include "test_clips.h"

namespace {

using vlq::test::FrameRecorder;
using vlq::test::LogCapture;

// Feeds a file's video packets straight into a decode filter.
struct DecodeRig {
  vlq::Demuxer demuxer;
  vlq::MediaContext ctx;
  std::shared_ptr<vlq::DecodeFilter> decode;
  std::shared_ptr<FrameRecorder> next = std::make_shared<FrameRecorder>();

  DecodeRig(const std::string& path, bool hardware) : demuxer(path) {
    EXPECT_EQ(demuxer.Open(nullptr), 0);
    ctx.input_stream = demuxer.video_stream();
    // The output stream gets its own parameter block, filled from the input, so changes to it
    // leave the demuxer's stream as it was.
    ctx.output_stream.codecpar = vlq::NewAVCodecParameters();
    avcodec_parameters_copy(ctx.output_stream.codecpar.get(), ctx.input_stream->codecpar);
    decode = std::make_shared<vlq::DecodeFilter>(hardware, true, -1);
    decode->next_filter_ = next;
  }
  // Every video packet; false at the first refusal.
  bool FeedAll() {
    std::shared_ptr<vlq::QOMPacket> pkt;
    // Any nonzero result from NextPacket ends the feed and still returns true; only a refusal by
    // the filter gives false.
    while (demuxer.NextPacket(pkt) == 0) {
      if (pkt->media_type != AVMEDIA_TYPE_VIDEO) continue;
      if (!decode->Filter(&ctx, pkt)) return false;
    }
    return true;
  }
};

TEST(DecodeFilter, SoftwareDecodersGiveEveryPictureByClose) {
  struct Case {
    const std::string& path;
    size_t pictures;
  } cases[] = {{vlq::test::H264AacMp4(), 60}, {vlq::test::HevcMp4(), 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    DecodeRig rig(c.path, false);
    ASSERT_TRUE(rig.decode->Init(&rig.ctx));
    EXPECT_FALSE(rig.decode->use_hardware());
    EXPECT_EQ(rig.ctx.output_stream.codecpar->width, 160);
    ASSERT_TRUE(rig.FeedAll());
    rig.decode->Close(&rig.ctx);
    // Counted after Close, since the last pictures arrive only while it drains the decoder.
    EXPECT_EQ(rig.next->Items().size(), c.pictures);
    EXPECT_EQ(rig.next->Calls().back(), "close");
  }
}

TEST(DecodeFilter, CloseAfterCancelPassesNothingButClosesTheNextStage) {
  DecodeRig rig(vlq::test::H264AacMp4(), false);
  ASSERT_TRUE(rig.decode->Init(&rig.ctx));
  ASSERT_TRUE(rig.FeedAll());
  // The uncancelled run of this clip gives 60 pictures, so a smaller count here proves that some
  // are still inside the decoder for Close to discard.
  const size_t before = rig.next->Items().size();
  EXPECT_LT(before, 60u);  // the decoder still holds pictures
  rig.ctx.cancel = true;
  rig.decode->Close(&rig.ctx);
  EXPECT_EQ(rig.next->Items().size(), before);
  EXPECT_EQ(rig.next->Closes(), 1);
}

// No hardware decoder for HEVC anywhere here: the software one decodes, as
// for H.264 without VideoToolbox.
TEST(DecodeFilter, HardwareAskedForHevcDecodesInSoftware) {
  DecodeRig rig(vlq::test::HevcMp4(), true);
  // Capturing starts before Init so that messages from choosing the decoder are included. The
  // failed hardware lookup must be logged, but not as an error.
  LogCapture log;
  ASSERT_TRUE(rig.decode->Init(&rig.ctx));
  EXPECT_FALSE(rig.decode->use_hardware());
  ASSERT_TRUE(rig.FeedAll());
  rig.decode->Close(&rig.ctx);
  EXPECT_EQ(rig.next->Items().size(), 30u);
  EXPECT_NE(log.Text().find("find hwaccel ctx failed."), std::string::npos);
  EXPECT_EQ(log.Text().find("[ERROR "), std::string::npos) << log.Text();
}

}  // namespace
