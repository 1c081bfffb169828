// SoundTrack: where the input's samples land. A PCM clip whose sample n holds
// (n mod 1000) / 2000 is pushed on clocks whose first picture falls before,
// at or after its start; the samples the track keeps in its spool (exactly
// what it encodes) must be the clip's from the first picture on, silence where
// the clip has none, and as many as the pictures last.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_toolbox/sound_track.h"
#include "test_clips.h"

namespace vlq::test {
namespace {

// 0.5 s of 48 kHz mono PCM, a sawtooth that names each sample's place.
const std::string& SawtoothWav() {
  static const std::string path = SharedClip(
      "sawtooth.wav", {"-f", "lavfi", "-i", "aevalsrc=exprs='mod(n\\,1000)/2000':s=48000:d=0.5", "-c:a", "pcm_s16le"});
  return path;
}

float Sawtooth(long long n) { return static_cast<float>(n % 1000) / 2000.0f; }

struct Spooled {
  std::vector<float> samples;
  size_t packets = 0;
};

// Pushes every packet of `clip` with the first picture at `origin_us` and
// ends the track after `frames` pictures at 30 fps.
Spooled PushAll(const std::string& clip, long long origin_us, long long frames, SoundFormat format) {
  Spooled out;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, clip.c_str(), nullptr, nullptr) != 0) return out;
  avformat_find_stream_info(in, nullptr);
  const int audio = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  const std::string spool = ScratchPath("spool-" + std::to_string(origin_us) + "-" + std::to_string(frames));
  const int fd = open(spool.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SoundTrack track(format, AVRational{30, 1});
  EXPECT_TRUE(track.Open("the test's file"));
  EXPECT_TRUE(track.DecodeFrom(*in->streams[audio], clip));
  track.AppendTo(fd, 0, "the test's file");
  AVPacket* pkt = av_packet_alloc();
  SoundTrack::Packets packets;
  while (av_read_frame(in, pkt) == 0) {
    if (pkt->stream_index == audio) track.Push(*pkt, in->streams[audio]->time_base, origin_us);
    av_packet_unref(pkt);
    // As pictures come: never beyond what is known.
    EXPECT_TRUE(track.EncodeUntil(frames / 2, packets));
  }
  EXPECT_TRUE(track.Finish(frames, packets));
  av_packet_free(&pkt);
  avformat_close_input(&in);
  out.packets = packets.size();
  struct stat info {};
  fstat(fd, &info);
  out.samples.resize(static_cast<size_t>(info.st_size) / sizeof(float) / format.channels);
  std::vector<float> interleaved(out.samples.size() * format.channels);
  EXPECT_EQ(pread(fd, interleaved.data(), interleaved.size() * sizeof(float), 0),
            static_cast<ssize_t>(interleaved.size() * sizeof(float)));
  for (size_t i = 0; i < out.samples.size(); ++i) out.samples[i] = interleaved[i * format.channels];
  close(fd);
  unlink(spool.c_str());
  return out;
}

TEST(SoundTrack, LaysTheInputFromTheFirstPictureToTheLastPicturesEnd) {
  struct Case {
    std::string name;
    long long origin_us;
    long long frames;
    long long first_clip_sample;  // the clip's sample at the first picture; < 0: silence before
  };
  const std::vector<Case> cases = {
      {"first picture at the clip's start", 0, 12, 0},
      {"first picture 0.1 s in", 100000, 9, 4800},
      {"first picture 0.05 s before the clip's sound", -50000, 12, -2400},
      {"pictures that outlast the sound", 0, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Spooled out = PushAll(SawtoothWav(), c.origin_us, c.frames, SoundFormat{48000, 1});
    ASSERT_EQ(out.samples.size(), static_cast<size_t>(c.frames * 1600));
    EXPECT_GT(out.packets, out.samples.size() / 1024);
    const long long clip_samples = 24000;
    for (size_t i = 0; i < out.samples.size(); ++i) {
      const long long n = c.first_clip_sample + static_cast<long long>(i);
      const float expected = n < 0 || n >= clip_samples ? 0.0f : Sawtooth(n);
      ASSERT_NEAR(out.samples[i], expected, 1e-4) << "sample " << i;
    }
  }
}

TEST(SoundTrack, ResamplesAndMixesToItsFormat) {
  const Spooled out = PushAll(SawtoothWav(), 0, 6, SoundFormat{44100, 2});
  ASSERT_EQ(out.samples.size(), static_cast<size_t>(6 * 1470));
  // The sawtooth's ramp at the new rate, at its own level on each side (its
  // drop every 1000 input samples is smoothed by the resampler's filter).
  for (size_t i = 100; i < 800; ++i) {
    EXPECT_NEAR(out.samples[i], Sawtooth(static_cast<long long>(std::llround(i * 48000.0 / 44100))), 0.02)
        << "sample " << i;
  }
}

}  // namespace
}  // namespace vlq::test
