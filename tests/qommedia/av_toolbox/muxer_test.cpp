// Muxer: stream numbering, timestamp rescaling, the trailer written once (also
// from the destructor), and the failures that must name the file and leave no
// finished-looking output.

#include <filesystem>

#include <gtest/gtest.h>

#include "av_toolbox/demuxer.h"
#include "av_toolbox/muxer.h"
#include "av_toolbox/packet_util.h"
#include "av_toolbox/stream_util.h"
#include "test_clips.h"

namespace vlq {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

// The pts is in the time base of the stored stream, not in that of the packet handed to the muxer.
struct StoredPacket {
  int stream_index;
  int64_t pts;
};

// `opened` needs both the open and the stream search to succeed; a file that can't be opened
// leaves it false and both lists empty.
struct StoredFile {
  bool opened = false;
  std::vector<AVMediaType> stream_types;
  std::vector<StoredPacket> packets;
  int Count(int stream_index) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& p : packets) n += p.stream_index == stream_index;
    return n;
  }
};

// Reads with libavformat directly instead of the Demuxer, so that the muxer's output is judged
// without the toolbox's own reading code.
StoredFile ReadStored(const std::string& path) {
  StoredFile file;
  AVFormatContext* ctx = nullptr;
  // A failed open frees the context itself, so this return has nothing to close.
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return file;
  file.opened = avformat_find_stream_info(ctx, nullptr) >= 0;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) file.stream_types.push_back(ctx->streams[i]->codecpar->codec_type);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) == 0) {
    file.packets.push_back({pkt->stream_index, pkt->pts});
    // The packet is reused, so its data must be released before the next read.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return file;
}

// An ASSERT in a void helper leaves only the helper; the caller goes on after the failure is
// recorded.
void CopyParameters(AVStream* from, const std::shared_ptr<AVStream>& to) {
  ASSERT_GE(avcodec_parameters_copy(to->codecpar, from->codecpar), 0);
  // The tag belongs to the source container. Zero lets the output format choose its own, where a
  // foreign tag could make the header fail.
  to->codecpar->codec_tag = 0;
}

// Streams of the clip made in video, audio order, every packet written; each
// audio packet first claims stream 7 so that the muxer must set the index.
void CopyClip(Muxer& muxer, Demuxer& demuxer, int* video_in, int* audio_in) {
  // Streams and their parameters must be complete before Open, which writes the header from them.
  CopyParameters(demuxer.video_stream(), muxer.GetVideoStream());
  CopyParameters(demuxer.audio_stream(), muxer.GetAudioStream());
  ASSERT_EQ(muxer.Open(), 0);
  std::shared_ptr<QOMPacket> pkt;
  while (demuxer.NextPacket(pkt) == 0) {
    if (pkt->stream_index == demuxer.video_stream()->index) {
      ++*video_in;
      EXPECT_EQ(muxer.WriteVideoPacket(pkt, demuxer.video_stream()->time_base), 0);
    } else if (pkt->stream_index == demuxer.audio_stream()->index) {
      ++*audio_in;
      pkt->stream_index = 7;
      EXPECT_EQ(muxer.WriteAudioPacket(pkt, demuxer.audio_stream()->time_base), 0);
    }
  }
}

TEST(MuxerTest, StreamsAreNumberedInCreationOrderAndEveryPacketIsStored) {
  for (bool close_explicitly : {true, false}) {
    SCOPED_TRACE(close_explicitly ? "closed" : "destroyed without Close");
    const std::string out = test::ScratchPath(close_explicitly ? "copy_closed.mp4" : "copy_destroyed.mp4");
    Demuxer demuxer(test::H264AacMp4());
    ASSERT_EQ(demuxer.Open(nullptr), 0);
    int video_in = 0, audio_in = 0;
    {
      // The muxer lives in this inner block so that its destructor has run before the file is read
      // back, which is what finishes the file in the pass without Close.
      auto muxer = std::make_unique<Muxer>(NewOutputAVFormatContext("mp4", out));
      EXPECT_EQ(muxer->GetVideoStream()->index, 0);
      EXPECT_EQ(muxer->GetAudioStream()->index, 1);
      // Asking again must return the same stream; a second one would also upset the list of stream
      // types checked below.
      EXPECT_EQ(muxer->GetVideoStream(), muxer->GetVideoStream());
      CopyClip(*muxer, demuxer, &video_in, &audio_in);
      // Success is 1 here, not the 0 that Open and the writes return.
      if (close_explicitly) EXPECT_EQ(muxer->Close(), 1);
    }
    const StoredFile stored = ReadStored(out);
    ASSERT_TRUE(stored.opened);
    ASSERT_EQ(stored.stream_types, (std::vector<AVMediaType>{AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}));
    EXPECT_EQ(stored.Count(0), video_in);
    EXPECT_EQ(stored.Count(1), audio_in);
    // Without these two checks an empty input would pass, since 0 stored equals 0 read.
    EXPECT_GT(video_in, 0);
    EXPECT_GT(audio_in, 0);
  }
}

TEST(MuxerTest, TimestampsAreRescaledIntoTheStreamTimeBase) {
  const std::string out = test::ScratchPath("rescale.mkv");
  Demuxer demuxer(test::H264AacMp4());
  ASSERT_EQ(demuxer.Open(nullptr), 0);
  {
    Muxer muxer(NewOutputAVFormatContext("matroska", out));
    CopyParameters(demuxer.video_stream(), muxer.GetVideoStream());
    ASSERT_EQ(muxer.Open(), 0);
    std::shared_ptr<QOMPacket> pkt;
    // Skips to the first video packet; at the end of the input the assertion leaves the test
    // instead of looping on.
    do {
      ASSERT_EQ(demuxer.NextPacket(pkt), 0);
    } while (pkt->stream_index != demuxer.video_stream()->index);
    // 3000 ticks of 1/90000 s are 33.3 ms. Matroska's stream counts in milliseconds, so 33 is
    // stored.
    pkt->pts = pkt->dts = 3000;
    EXPECT_EQ(muxer.WriteVideoPacket(pkt, AVRational{1, 90000}), 0);
    EXPECT_EQ(muxer.Close(), 1);
  }
  const StoredFile stored = ReadStored(out);
  ASSERT_EQ(stored.packets.size(), 1u);
  EXPECT_EQ(stored.packets[0].pts, 33);
}

TEST(MuxerTest, CloseFinishesTheFileOnceAndWithoutOpenWritesNothing) {
  const std::string out = test::ScratchPath("close_twice.mp4");
  Demuxer demuxer(test::H264AacMp4());
  ASSERT_EQ(demuxer.Open(nullptr), 0);
  LogCapture log;
  {
    Muxer muxer(NewOutputAVFormatContext("mp4", out));
    int video_in = 0, audio_in = 0;
    CopyClip(muxer, demuxer, &video_in, &audio_in);
    EXPECT_EQ(muxer.Close(), 1);
    const auto size = fs::file_size(out);
    // The second Close still reports success but must not append another trailer, which the
    // unchanged size shows.
    EXPECT_EQ(muxer.Close(), 1);
    EXPECT_EQ(fs::file_size(out), size);
  }
  // Counted after the block, so the one message has to cover both Close calls and the destructor.
  EXPECT_EQ(log.Count("muxer close."), 1);
  EXPECT_TRUE(ReadStored(out).opened);

  const std::string never = test::ScratchPath("never_opened.mp4");
  {
    Muxer muxer(NewOutputAVFormatContext("mp4", never));
    // A stream alone creates no file: the output is first touched in Open, so Close has nothing to
    // finish.
    muxer.GetVideoStream();
    EXPECT_EQ(muxer.Close(), 1);
  }
  EXPECT_FALSE(fs::exists(never));
}

TEST(MuxerTest, FailuresNameTheFileAndLeaveNoFinishedFile) {
  Demuxer demuxer(test::H264AacMp4());
  ASSERT_EQ(demuxer.Open(nullptr), 0);

  // A missing folder: nothing is created.
  const std::string missing = test::ScratchPath("no_such_folder/out.mp4");
  {
    LogCapture log;
    Muxer muxer(NewOutputAVFormatContext("mp4", missing));
    CopyParameters(demuxer.video_stream(), muxer.GetVideoStream());
    EXPECT_EQ(muxer.Open(), AVERROR(ENOENT));
    // Close comes before the first Count because that call ends the capture, and anything logged
    // later would be missed.
    EXPECT_EQ(muxer.Close(), 1);
    EXPECT_EQ(log.Count("avio open error:"), 1);
    EXPECT_EQ(log.Count(",file:" + missing), 1);
  }
  EXPECT_FALSE(fs::exists(missing));

  // A stream the container cannot carry: the header fails and the file goes.
  const std::string no_codec = test::ScratchPath("no_codec.mp4");
  {
    LogCapture log;
    Muxer muxer(NewOutputAVFormatContext("mp4", no_codec));
    // Only the type is set. The codec id stays at none, for which mp4 has no tag, so the output
    // opens but writing the header fails.
    muxer.GetVideoStream()->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    EXPECT_LT(muxer.Open(), 0);
    EXPECT_EQ(log.Count("writer header error:"), 1);
    EXPECT_EQ(log.Count(",file:" + no_codec), 1);
  }
  EXPECT_FALSE(fs::exists(no_codec));

  // Interrupted before the trailer: Close reports FFmpeg's failure.
  const std::string interrupted = test::ScratchPath("interrupted.mp4");
  {
    Muxer muxer(NewOutputAVFormatContext("mp4", interrupted));
    int video_in = 0, audio_in = 0;
    CopyClip(muxer, demuxer, &video_in, &audio_in);
    // The packets have been accepted by now, so the interruption can only hit the trailer.
    muxer.Interrupt();
    // Capturing starts after the copy, so the counts below cover the Close alone.
    LogCapture log;
    EXPECT_LT(muxer.Close(), 0);
    EXPECT_EQ(log.Count("write trailer error:"), 1);
    EXPECT_EQ(log.Count(",file:" + interrupted), 1);
    EXPECT_EQ(log.Count("muxer close."), 0);
    // Writing after the failed trailer is refused, not a crash.
    auto pkt = NewPacket();
    EXPECT_LT(muxer.WriteVideoPacket(pkt, AVRational{1, 1000}), 0);
  }
}

}  // namespace
}  // namespace vlq
