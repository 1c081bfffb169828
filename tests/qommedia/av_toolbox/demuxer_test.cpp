/*
 * Checks what a Demuxer hands out against the raw packets of the same clips. Open picks the
 * streams and prepares any conversion, then NextPacket is called until it returns a non-zero code,
 * and a Seek makes the packets readable again. H.264 from MP4 must leave in Annex B form, while
 * other packets keep their bytes. A packet's media_type is 0 for the chosen video stream, 1 for
 * sound and -1 for a stream not chosen. An unknown duration is -1 and an absent stream is null,
 * also before Open, after Close and after a failed Open.
 */
#include "av_toolbox/demuxer.h"

#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "av_toolbox/ffmpeg_util.h"
#include "test_clips.h"

namespace vlq {
namespace {

using test::HasStartCode;
using test::LogCapture;

class DemuxerTest : public ::testing::Test {
 protected:
  void SetUp() override { InitFFmpeg(); }

  // Every packet NextPacket gives until the end; the result code that ended it.
  static std::vector<std::shared_ptr<QOMPacket>> ReadAll(Demuxer& demuxer, int* end_code) {
    // Holds a share in each packet, so this relies on NextPacket putting a new object in `pkt` on
    // every call; refilling the old one would change the packets already collected.
    std::vector<std::shared_ptr<QOMPacket>> packets;
    std::shared_ptr<QOMPacket> pkt;
    int ret = 0;
    while ((ret = demuxer.NextPacket(pkt)) == 0) packets.push_back(pkt);
    *end_code = ret;
    return packets;
  }
};

TEST_F(DemuxerTest, H264VideoLeavesInAnnexBAndAudioUnchanged) {
  const std::string& path = test::H264AacMp4();
  const auto raw = test::ReadRawPackets(path);
  ASSERT_FALSE(raw.empty());

  Demuxer demuxer(path);
  ASSERT_EQ(demuxer.Open(nullptr), 0);
  AVStream* video = demuxer.video_stream();
  AVStream* audio = demuxer.audio_stream();
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(video->codecpar->codec_id, AV_CODEC_ID_H264);
  // Open converts the parameters as well as the packets: MP4 stores them as avcC, but a decoder
  // set up from this stream must find start codes in both.
  EXPECT_TRUE(HasStartCode(video->codecpar->extradata, video->codecpar->extradata_size));

  int end = 0;
  const auto packets = ReadAll(demuxer, &end);
  EXPECT_EQ(end, AVERROR_EOF);
  ASSERT_EQ(packets.size(), raw.size());  // one out for every packet in
  size_t video_count = 0, audio_count = 0;
  std::vector<std::vector<uint8_t>> raw_audio;
  // Sound packets are gathered apart so that the n-th one out can be compared with the n-th one
  // stored, however they interleave with the video.
  for (const auto& r : raw) {
    if (r.stream_index == audio->index) raw_audio.push_back(r.data);
  }
  for (const auto& pkt : packets) {
    if (pkt->stream_index == video->index) {
      EXPECT_EQ(pkt->media_type, 0);
      EXPECT_TRUE(HasStartCode(pkt->data, pkt->size)) << "video packet " << video_count;
      ++video_count;
    } else {
      ASSERT_EQ(pkt->stream_index, audio->index);
      EXPECT_EQ(pkt->media_type, 1);
      // Guards the index on the next line, should more sound packets come out than were stored.
      ASSERT_LT(audio_count, raw_audio.size());
      EXPECT_EQ(std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), raw_audio[audio_count]);
      ++audio_count;
    }
  }
  // 60 pictures over the clip's 2000 ms, about 33.3 ms each.
  EXPECT_EQ(video_count, 60u);
  EXPECT_EQ(audio_count, raw_audio.size());
}

// Files whose packets need no conversion come out exactly as stored.
TEST_F(DemuxerTest, PacketsPassUnfilteredWhenNotAvcC) {
  // Three ways of needing no conversion: the codec is not H.264, or the H.264 comes from a
  // transport stream or a raw stream, which already use start codes.
  for (const std::string* path : {&test::HevcMp4(), &test::H264Ts(), &test::RawH264()}) {
    SCOPED_TRACE(*path);
    const auto raw = test::ReadRawPackets(*path);
    Demuxer demuxer(*path);
    ASSERT_EQ(demuxer.Open(nullptr), 0);
    LogCapture log;
    int end = 0;
    const auto packets = ReadAll(demuxer, &end);
    EXPECT_EQ(end, AVERROR_EOF);
    ASSERT_EQ(packets.size(), raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      EXPECT_EQ(std::vector<uint8_t>(packets[i]->data, packets[i]->data + packets[i]->size), raw[i].data);
      EXPECT_EQ(packets[i]->media_type, 0);
    }
    // The end-of-file line belongs to the filtered path only.
    EXPECT_EQ(log.Count("ReadPacket eof."), 0);
  }
}

TEST_F(DemuxerTest, OnlyTheBestVideoStreamIsTaggedVideo) {
  Demuxer demuxer(test::TwoVideoMp4());
  ASSERT_EQ(demuxer.Open(nullptr), 0);
  ASSERT_NE(demuxer.video_stream(), nullptr);
  const int best = demuxer.video_stream()->index;
  int end = 0;
  // Gathers the set of tags seen on each stream. A set of exactly one value proves that the tag
  // never changes between packets of a stream.
  std::map<int, std::set<int>> types_by_stream;
  for (const auto& pkt : ReadAll(demuxer, &end)) types_by_stream[pkt->stream_index].insert(pkt->media_type);
  ASSERT_EQ(types_by_stream.size(), 2u);
  for (const auto& entry : types_by_stream) {
    // The second stream is video too, yet its packets get -1, so a reader that takes media_type 0
    // sees one picture sequence and not two mixed.
    EXPECT_EQ(entry.second, std::set<int>{entry.first == best ? 0 : -1}) << "stream " << entry.first;
  }
}

TEST_F(DemuxerTest, EndOfFileIsLoggedOnceUntilTheNextSeek) {
  Demuxer demuxer(test::H264AacMp4());
  ASSERT_EQ(demuxer.Open(nullptr), 0);
  int end = 0;
  ReadAll(demuxer, &end);  // logs the first end
  {
    LogCapture log;
    std::shared_ptr<QOMPacket> pkt;
    // Reading past the end stays harmless and keeps giving the same code, but the log line is not
    // repeated.
    EXPECT_EQ(demuxer.NextPacket(pkt), AVERROR_EOF);
    EXPECT_EQ(demuxer.NextPacket(pkt), AVERROR_EOF);
    EXPECT_EQ(log.Count("ReadPacket eof."), 0);
  }
  // Stream -1 lets FFmpeg choose the stream, and BACKWARD lands on a key frame at or before time
  // 0. The seek also re-arms the end-of-file line, which is then expected once more.
  ASSERT_GE(demuxer.Seek(-1, 0, AVSEEK_FLAG_BACKWARD), 0);
  LogCapture log;
  const auto again = ReadAll(demuxer, &end);
  EXPECT_EQ(end, AVERROR_EOF);
  EXPECT_FALSE(again.empty());
  EXPECT_EQ(log.Count("ReadPacket eof."), 1);
}

TEST_F(DemuxerTest, DurationsInMilliseconds) {
  Demuxer video(test::H264AacMp4());
  ASSERT_EQ(video.Open(nullptr), 0);
  // The allowance is just over one frame at 30 fps (33.3 ms). The whole file gets more, as its
  // streams need not end together.
  EXPECT_NEAR(video.video_duration(), 2000, 34);
  EXPECT_NEAR(video.duration(), 2000, 100);
  EXPECT_GT(video.audio_duration(), 0);

  Demuxer audio_only(test::AudioOnlyM4a());
  ASSERT_EQ(audio_only.Open(nullptr), 0);
  EXPECT_EQ(audio_only.video_stream(), nullptr);
  EXPECT_EQ(audio_only.video_duration(), -1);
  EXPECT_NEAR(audio_only.audio_duration(), 1000, 50);

  // A raw H.264 file has no container to state a length, so the stream is there but both durations
  // are unknown.
  Demuxer no_durations(test::RawH264());
  ASSERT_EQ(no_durations.Open(nullptr), 0);
  ASSERT_NE(no_durations.video_stream(), nullptr);
  EXPECT_EQ(no_durations.video_duration(), -1);
  EXPECT_EQ(no_durations.duration(), -1);
}

TEST_F(DemuxerTest, NothingAnswersBeforeOpenOrAfterClose) {
  Demuxer demuxer(test::H264AacMp4());
  EXPECT_EQ(demuxer.video_stream(), nullptr);
  EXPECT_EQ(demuxer.video_duration(), -1);
  EXPECT_EQ(demuxer.duration(), -1);
  std::shared_ptr<QOMPacket> pkt;
  // Only failure is asked for here, not a particular code.
  EXPECT_NE(demuxer.NextPacket(pkt), 0);

  ASSERT_EQ(demuxer.Open(nullptr), 0);
  EXPECT_NE(demuxer.StreamAtIndex(0), nullptr);
  // The clip has two streams, 0 and 1, so 2 is the first index out of range and must give null,
  // not a read past the array.
  EXPECT_EQ(demuxer.StreamAtIndex(2), nullptr);
  demuxer.Close();
  demuxer.Close();  // closes once; ASan would see a second free
  EXPECT_EQ(demuxer.fmt_ctx(), nullptr);
  EXPECT_EQ(demuxer.video_stream(), nullptr);
  EXPECT_EQ(demuxer.video_duration(), -1);
  EXPECT_NE(demuxer.NextPacket(pkt), 0);
}

TEST_F(DemuxerTest, OpenFailures) {
  struct Case {
    const char* name;
    std::string path;
    const char* error_line;
  };
  const Case cases[] = {{"missing file", "/nonexistent/clip.mp4", "avformat open input error:"},
                        {"not a media file", test::GarbageMp4(), "avformat open input error:"},
                        // The input opens but its video cannot be converted.
                        {"broken avcC", test::BrokenAvcCMp4(), "bsf_init failed:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Demuxer demuxer(c.path);
    LogCapture log;
    EXPECT_LT(demuxer.Open(nullptr), 0);
    EXPECT_EQ(log.Count(c.error_line), 1);
    // A failed Open must leave the demuxer as if never opened. This matters most for the broken
    // avcC, where the input was already open when the filter failed.
    EXPECT_EQ(demuxer.video_stream(), nullptr);
    EXPECT_EQ(demuxer.video_duration(), -1);
  }
}

TEST_F(DemuxerTest, OptionsReachFFmpeg) {
  // Restricting the allowed formats to one the file is not makes the open fail.
  std::map<std::string, std::string> refuse = {{"format_whitelist", "matroska"}};
  Demuxer refused(test::H264AacMp4());
  LogCapture log;
  EXPECT_LT(refused.Open(&refuse), 0);
  // FFmpeg's MP4 demuxer goes by this list of names. That the same clip opens with it shows the
  // refusal above came from the option's value, not from passing options at all.
  std::map<std::string, std::string> allow = {{"format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2"}};
  Demuxer allowed(test::H264AacMp4());
  EXPECT_EQ(allowed.Open(&allow), 0);
  EXPECT_NE(allowed.video_stream(), nullptr);
}

}  // namespace
}  // namespace vlq
