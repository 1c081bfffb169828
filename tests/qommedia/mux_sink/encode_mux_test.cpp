// Encode filter and MP4 sink on a transcode chain: every frame reaches the
// file, key frames by the GOP, spherical side data, audio copied bit for bit,
// bit rate honoured, hardware refused, and unfinished files reported.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "av_toolbox/demuxer.h"
#include "av_toolbox/sound_track.h"
#include "av_toolbox/stream_util.h"
#include "multigroup/SoundSync.h"
#include "test_clips.h"
#include "transcode.h"

namespace vlq::test {
namespace {

namespace fs = std::filesystem;

// Makes a clip once per build folder.
const std::string& Clip(const std::string& name, const std::vector<std::string>& args) {
  static std::map<std::string, std::string> made;
  auto found = made.find(name);
  if (found != made.end()) return found->second;
  return made[name] = SharedClip(name, args);
}

// 3 s at 25 fps, key frames only every 100 frames, with audio.
const std::string& Clip25Fps() {
  return Clip("h264_25fps.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-g", "100",
                                 "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

// 4 s of detailed, moving content.
const std::string& DetailedClip() {
  return Clip("testsrc2.mp4", {"-f", "lavfi", "-i", "testsrc2=size=640x320:rate=30:duration=4", "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

int CountFrames(const std::string& path) {
  Demuxer demuxer(path);
  if (demuxer.Open(nullptr) != 0 || demuxer.video_stream() == nullptr) return -1;
  const int index = demuxer.video_stream()->index;
  int count = 0;
  std::shared_ptr<QOMPacket> pkt;
  while (demuxer.NextPacket(pkt) == 0) count += pkt->stream_index == index;
  return count;
}

int LongestKeyFrameGap(const std::vector<bool>& key_flags) {
  int longest = 0, since = 0;
  for (bool key : key_flags) {
    since = key ? 0 : since + 1;
    longest = std::max(longest, since + 1);
  }
  return longest;
}

const std::map<std::string, std::string>* StreamOfType(const Probe& probe, const std::string& type) {
  for (const auto& stream : probe.streams) {
    if (stream.at("codec_type") == type) return &stream;
  }
  return nullptr;
}

// Each GOP is shorter than the clip and than its source's key frame spacing
// (15 and 100 frames), so the key frames show the encoder's setting.
struct GopCase {
  const char* name;
  std::string (*input)();
  std::string stereo_mode;
  int max_gap;
  const char* stereo_type;
  const char* frame_rate;
};

TEST(EncodeMuxTest, TranscodeKeepsEveryFrameAndMarksTheVideoAsSpherical) {
  const GopCase cases[] = {
      {"30fps_mono", [] { return H264AacMp4(); }, "mono", 12, "2D", "30/1"},
      {"25fps_stereo", [] { return Clip25Fps(); }, "top-bottom", 50, "top and bottom", "25/1"},
  };
  for (bool pipe : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pipe ? " in a pipe" : " driven directly"));
      const std::string input = c.input();
      const std::string output = ScratchPath(std::string(c.name) + (pipe ? "_pipe" : "") + ".mp4");
      TranscodeOptions options;
      options.pipe = pipe;
      options.stereo_mode = c.stereo_mode;
      options.gop_size = c.max_gap;
      const TranscodeResult result = Transcode(input, output, options);
      ASSERT_TRUE(result.prepared);
      EXPECT_EQ(result.ending, Ending::kEnd);
      EXPECT_TRUE(result.finished);

      const Probe probe = ProbeFile(output);
      ASSERT_TRUE(probe.ok);
      ASSERT_EQ(probe.streams.size(), 2u);
      const auto& video = probe.streams[0];
      EXPECT_EQ(video.at("codec_type"), "video");
      EXPECT_EQ(video.at("codec_name"), "h264");
      EXPECT_EQ(video.at("width"), "320");
      EXPECT_EQ(video.at("height"), "160");
      EXPECT_EQ(video.at("pix_fmt"), "yuv420p");
      EXPECT_EQ(video.at("avg_frame_rate"), c.frame_rate);
      EXPECT_EQ(std::stoi(video.at("nb_read_packets")), CountFrames(input));
      EXPECT_EQ(static_cast<int>(probe.video_key_flags.size()), CountFrames(input));
      EXPECT_LE(LongestKeyFrameGap(probe.video_key_flags), c.max_gap);
      std::vector<std::string> side_data = probe.side_data_types;
      std::sort(side_data.begin(), side_data.end());
      EXPECT_EQ(side_data, (std::vector<std::string>{"Spherical Mapping", "Stereo 3D"}));
      EXPECT_EQ(video.at("side:projection"), "equirectangular");
      EXPECT_EQ(video.at("side:type"), c.stereo_type);

      // Audio is copied: same codec, same packets, same bytes.
      const auto* audio = StreamOfType(probe, "audio");
      ASSERT_NE(audio, nullptr);
      const Probe source = ProbeFile(input);
      const auto* source_audio = StreamOfType(source, "audio");
      ASSERT_NE(source_audio, nullptr);
      EXPECT_EQ(audio->at("codec_name"), source_audio->at("codec_name"));
      EXPECT_EQ(audio->at("nb_read_packets"), source_audio->at("nb_read_packets"));
      const std::string digest = AudioDigest(output);
      EXPECT_FALSE(digest.empty());
      EXPECT_EQ(digest, AudioDigest(input));
    }
  }
}

TEST(EncodeMuxTest, HevcMeetsTheBitRate) {
  const std::string output = ScratchPath("hevc_500k.mp4");
  TranscodeOptions options;
  options.codec = AV_CODEC_ID_HEVC;
  options.width = 640;
  options.height = 320;
  options.bit_rate = 500000;
  const TranscodeResult result = Transcode(DetailedClip(), output, options);
  ASSERT_TRUE(result.prepared);
  EXPECT_TRUE(result.finished);
  const Probe probe = ProbeFile(output);
  ASSERT_TRUE(probe.ok);
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].at("codec_name"), "hevc");
  const double bit_rate = std::stod(probe.streams[0].at("bit_rate"));
  EXPECT_NEAR(bit_rate, 500000, 150000);
}

// Without a hardware encoder the software one of the same codec encodes.
TEST(EncodeMuxTest, HardwareEncodingFallsBackToSoftware) {
  for (bool pipe : {false, true}) {
    for (AVCodecID codec : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}) {
      SCOPED_TRACE(std::string(avcodec_get_name(codec)) + (pipe ? " in a pipe" : " driven directly"));
      const std::string output = ScratchPath("hardware.mp4");
      TranscodeOptions options;
      options.pipe = pipe;
      options.hardware = true;
      options.codec = codec;
      LogCapture log;
      const TranscodeResult result = Transcode(H264AacMp4(), output, options);
      EXPECT_TRUE(result.prepared);
      EXPECT_TRUE(result.finished);
      EXPECT_EQ(log.Count("is not available here; using the software encoder"), 1);
      EXPECT_EQ(log.Count("find hwaccel encode ctx failed."), 0);
      const Probe probe = ProbeFile(output);
      ASSERT_TRUE(probe.ok);
      EXPECT_EQ(probe.streams[0].at("codec_name"), avcodec_get_name(codec));
    }
  }
}

TEST(EncodeMuxTest, CancelledTranscodeKeepsEveryFrameThatReachedTheEncoder) {
  for (bool pipe : {false, true}) {
    for (int cancel_after : {1, 10}) {
      SCOPED_TRACE(std::to_string(cancel_after) + (pipe ? " in a pipe" : " driven directly"));
      const std::string output =
          ScratchPath("cancelled_" + std::to_string(cancel_after) + (pipe ? "_pipe" : "") + ".mp4");
      TranscodeOptions options;
      options.pipe = pipe;
      options.cancel_after = cancel_after;
      const TranscodeResult result = Transcode(H264AacMp4(), output, options);
      ASSERT_TRUE(result.prepared);
      EXPECT_EQ(result.ending, Ending::kCancel);
      EXPECT_EQ(result.frames_encoded, cancel_after);
      EXPECT_TRUE(result.finished);
      const Probe probe = ProbeFile(output);
      ASSERT_TRUE(probe.ok);
      EXPECT_EQ(static_cast<int>(probe.video_key_flags.size()), cancel_after);
      EXPECT_LT(cancel_after, CountFrames(H264AacMp4()));
    }
  }
}

TEST(EncodeMuxTest, UnwritableAndUnfinishedFilesAreReported) {
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "in a pipe" : "driven directly");
    const std::string output = ScratchPath("missing_folder/out.mp4");
    TranscodeOptions options;
    options.pipe = pipe;
    LogCapture log;
    const TranscodeResult result = Transcode(H264AacMp4(), output, options);
    EXPECT_TRUE(result.prepared);
    EXPECT_EQ(result.ending, Ending::kError);
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(log.Count("avio open error:"), 1);
    EXPECT_EQ(log.Count(",file:" + output), 1);
    EXPECT_FALSE(fs::exists(output));
  }
  {
    const std::string output = ScratchPath("interrupted.mp4");
    TranscodeOptions options;
    options.interrupt_before_close = true;
    LogCapture log;
    const TranscodeResult result = Transcode(H264AacMp4(), output, options);
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(log.Count("write trailer error:"), 1);
    EXPECT_GE(log.Count(",file:" + output), 1);
  }
}

// The clip's packets, split by stream, and a source's context for each stream.
class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(demuxer_.Open(nullptr), 0);
    FillContext(video_ctx_, demuxer_.video_stream());
    FillContext(audio_ctx_, demuxer_.audio_stream());
    std::shared_ptr<QOMPacket> pkt;
    while (demuxer_.NextPacket(pkt) == 0) {
      (pkt->stream_index == demuxer_.video_stream()->index ? video_packets_ : audio_packets_).push_back(pkt);
    }
  }

  // A sink with the video stream made first, then the audio stream.
  std::shared_ptr<MuxSink> InitSink(const std::string& output) {
    auto sink = std::make_shared<MuxSink>("mp4", output);
    EXPECT_TRUE(sink->Init(&video_ctx_));
    EXPECT_TRUE(sink->Init(&audio_ctx_));
    return sink;
  }

  // Every video packet on one thread and every audio packet on another,
  // both starting at once, then both streams closed; the packets refused.
  int FeedFromTwoThreadsAndClose(MuxSink& sink) {
    std::atomic<int> refused{0};
    auto feed = [&](MediaContext* ctx, const std::vector<std::shared_ptr<QOMPacket>>& packets) {
      for (const auto& p : packets) refused += sink.Filter(ctx, p) ? 0 : 1;
    };
    std::thread video_thread(feed, &video_ctx_, std::cref(video_packets_));
    std::thread audio_thread(feed, &audio_ctx_, std::cref(audio_packets_));
    video_thread.join();
    audio_thread.join();
    sink.Close(&video_ctx_);
    sink.Close(&audio_ctx_);
    return refused;
  }

  // Both streams are in the file, in Init order, with every packet.
  void ExpectEveryPacket(const std::string& output) {
    const Probe probe = ProbeFile(output);
    ASSERT_EQ(probe.streams.size(), 2u);
    EXPECT_EQ(probe.streams[0].at("codec_type"), "video");
    EXPECT_EQ(probe.streams[1].at("codec_type"), "audio");
    EXPECT_EQ(std::stoi(probe.streams[0].at("nb_read_packets")), static_cast<int>(video_packets_.size()));
    EXPECT_EQ(std::stoi(probe.streams[1].at("nb_read_packets")), static_cast<int>(audio_packets_.size()));
  }

  Demuxer demuxer_{H264AacMp4()};
  MediaContext video_ctx_, audio_ctx_;
  std::vector<std::shared_ptr<QOMPacket>> video_packets_, audio_packets_;
};

TEST_F(SinkTest, WithoutPacketsNoFileIsMade) {
  const std::string output = ScratchPath("no_packets.mp4");
  auto sink = InitSink(output);
  sink->Close(&video_ctx_);
  sink->Close(&audio_ctx_);
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(sink->FinishedCleanly());
}

TEST_F(SinkTest, AnAudioPacketFirstOpensTheFileAndVideoKeepsIndexZero) {
  // As in a stitch, where the encoder's look-ahead holds video back.
  const std::string output = ScratchPath("audio_first.mp4");
  auto sink = InitSink(output);
  ASSERT_TRUE(sink->Filter(&audio_ctx_, audio_packets_[0]));
  EXPECT_TRUE(fs::exists(output));
  for (size_t i = 1; i < audio_packets_.size(); ++i) ASSERT_TRUE(sink->Filter(&audio_ctx_, audio_packets_[i]));
  for (const auto& video : video_packets_) ASSERT_TRUE(sink->Filter(&video_ctx_, video));
  // Neither video nor audio: dropped, and the stream goes on.
  auto subtitle = NewPacket();
  subtitle->media_type = AVMEDIA_TYPE_SUBTITLE;
  EXPECT_TRUE(sink->Filter(&video_ctx_, subtitle));
  sink->Close(&video_ctx_);
  sink->Close(&audio_ctx_);
  EXPECT_TRUE(sink->FinishedCleanly());
  ExpectEveryPacket(output);
}

TEST_F(SinkTest, VideoAndAudioFromTwoThreadsAreAllWritten) {
  // Encoded video on one thread, copied audio on another, both starting at
  // once: one of them opens the file, neither writes before the header.
  const std::string output = ScratchPath("two_threads.mp4");
  auto sink = InitSink(output);
  EXPECT_EQ(FeedFromTwoThreadsAndClose(*sink), 0);
  EXPECT_TRUE(sink->FinishedCleanly());
  ExpectEveryPacket(output);
}

TEST_F(SinkTest, MadeSoundFromTwoThreadsIsTheInputsAsLongAsThePictures) {
  // The sound decoded and encoded in the sink while pictures come from
  // another thread: laid from the first picture, it ends with the last.
  const std::string output = ScratchPath("made_sound.mp4");
  auto sink = std::make_shared<MuxSink>("mp4", output);
  sink->frame_rate_ = AVRational{30, 1};
  const AVCodecParameters* heard = demuxer_.audio_stream()->codecpar;
  auto track = std::make_shared<SoundTrack>(SoundTrack::Encodable(heard->sample_rate, heard->ch_layout.nb_channels),
                                            AVRational{30, 1});
  ASSERT_TRUE(track->Open(output));
  sink->set_sound_track(track);
  ASSERT_TRUE(sink->Init(&video_ctx_));
  ASSERT_TRUE(sink->Init(&audio_ctx_));
  EXPECT_EQ(FeedFromTwoThreadsAndClose(*sink), 0);
  EXPECT_TRUE(sink->FinishedCleanly());

  const sound_sync::Sound in = sound_sync::decodeSound(H264AacMp4());
  const sound_sync::Sound out = sound_sync::decodeSound(output);
  ASSERT_TRUE(out.opened);
  ASSERT_EQ(out.rate, in.rate);
  ASSERT_EQ(out.channels, in.channels);
  const size_t pictures = video_packets_.size() * static_cast<size_t>(out.rate) / 30;
  // The last AAC frame is played whole.
  EXPECT_GE(out.length(), pictures);
  EXPECT_LT(out.length(), pictures + 1024);
  // Sample for sample the input's tone, but for the encoder's loss; one
  // sample off would cost it 20 dB.
  double signal = 0, noise = 0;
  for (size_t i = 0; i < pictures && i < in.length(); ++i) {
    signal += in.samples[0][i] * in.samples[0][i];
    noise += (in.samples[0][i] - out.samples[0][i]) * (in.samples[0][i] - out.samples[0][i]);
  }
  EXPECT_GT(10 * std::log10(signal / std::max(noise, 1e-12)), 30);
}

}  // namespace
}  // namespace vlq::test
