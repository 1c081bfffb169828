#include "av_toolbox/clip_rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "av_toolbox/demuxer.h"
#include "test_clips.h"

namespace vlq {
namespace {

// The rates FFmpeg 5.1 gives for MP4 clips (docs/notes-ffmpeg.md) and the
// edges of what counts as a frame rate.
TEST(ClipRate, TheNominalRateUnlessItIsNoFrameRate) {
  struct Case {
    std::string name;
    AVRational nominal, average;
    AVRational rate;
    bool variable;
  };
  const Case cases[] = {
      {"steady", {30000, 1001}, {30000, 1001}, {30000, 1001}, false},
      {"a dropped frame keeps the nominal rate", {30, 1}, {117, 4}, {30, 1}, false},
      {"half the frames dropped", {30, 1}, {15, 1}, {30, 1}, false},
      {"irregular times: the time base", {15360, 1}, {691200, 23377}, {691200, 23377}, true},
      {"irregular times: a multiple of the rate", {56, 1}, {552960, 23377}, {552960, 23377}, true},
      {"no average", {25, 1}, {0, 0}, {25, 1}, false},
      {"no nominal rate", {0, 0}, {25, 1}, {25, 1}, false},
      {"a time base and no average", {1000, 1}, {0, 1}, {0, 1}, true},
      {"neither", {0, 1}, {0, 0}, {0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClipRate rate = ClipRateOf(c.nominal, c.average);
    EXPECT_EQ(av_cmp_q(rate.rate, c.rate), 0) << rate.rate.num << "/" << rate.rate.den;
    EXPECT_EQ(rate.variable, c.variable);
  }
}

// An average is known to about one frame in the count: 30 frames of
// irregular times average 29.36 a second and still are 30 fps; 24 fps on
// average is not, and a steady clip gets no such allowance.
TEST(ClipRate, AnAverageIsComparedWithinOneFrameInItsCount) {
  const ClipRate irregular = ClipRateOf({15360, 1}, {460800, 15697});
  EXPECT_TRUE(SameFrameRate(irregular, 30, 30.0, 0.01));
  EXPECT_FALSE(SameFrameRate(irregular, 0, 30.0, 0.01));
  EXPECT_FALSE(SameFrameRate(ClipRateOf({56, 1}, {368640, 15697}), 24, 30.0, 0.01));
  EXPECT_FALSE(SameFrameRate(ClipRateOf({2935, 100}, {2935, 100}), 30, 30.0, 0.01));
  EXPECT_TRUE(SameFrameRate(ClipRateOf({30000, 1001}, {30000, 1001}), 30, 30.0, 0.01));
}

// A group's frames are timed at lens 0's rate unless its frames come at
// irregular times; then at the first steady lens's.
TEST(ClipRate, AGroupIsTimedAtASteadyLensRate) {
  const ClipRate steady = ClipRateOf({30, 1}, {117, 4});
  const ClipRate irregular = ClipRateOf({15360, 1}, {460800, 15697});
  const ClipRate other = ClipRateOf({30000, 1001}, {30000, 1001});
  EXPECT_EQ(av_cmp_q(GroupFrameRate({steady, irregular}, 0), AVRational{30, 1}), 0);
  EXPECT_EQ(av_cmp_q(GroupFrameRate({irregular, other, steady}, 0), AVRational{30000, 1001}), 0);
  EXPECT_EQ(av_cmp_q(GroupFrameRate({irregular, irregular}, 0), AVRational{460800, 15697}), 0);
  EXPECT_EQ(av_cmp_q(GroupFrameRate({ClipRate(), steady}, 0), AVRational{30, 1}), 0);
  EXPECT_EQ(GroupFrameRate({}, 0).num, 0);
}

// The rate and first times of a clip's video stream, as the probe reads them.
ClipRate RateOfClip(const std::string& path, ClipStart* start) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return ClipRate();
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closer(
      format, [](AVFormatContext* f) { avformat_close_input(&f); });
  avformat_find_stream_info(format, nullptr);
  const int index = BestVideoStream(*format);
  return index < 0 ? ClipRate() : ClipRateOf(*format, index, start);
}

// 64x64 clips at `rate` of `frames` frames (no B-frames: FLV cannot store
// them, and without them FFmpeg's start time of under 8 Matroska frames is
// the sound's), with AAC sound when asked.
std::string Clip(const std::string& name, const std::string& rate, int frames, bool sound = false) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=" + rate};
  if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.5"});
  args.insert(args.end(), {"-frames:v", std::to_string(frames), "-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p"});
  if (sound) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  return test::SharedClip(name, args);
}

// A clip's rate reads the same from 7 frames as from 60: the times of 7
// frames in milliseconds lie on 30 and 30000/1001 fps alike, and FFmpeg's
// nominal rate for an FLV clip of them is the latter; the rate the container
// states tells them apart. A clock 1 % fast stays irregular however short.
TEST(ClipRate, AShortClipReadsAsALongOne) {
  struct Case {
    std::string name;
    std::string file, rate;
    int frames;
    AVRational expected;
    bool variable;
  };
  const Case cases[] = {
      {"7 FLV frames at 30 fps", "seven.flv", "30", 7, {30, 1}, false},
      {"60 FLV frames at 30 fps", "sixty.flv", "30", 60, {30, 1}, false},
      {"7 FLV frames at 29.97 fps", "seven_ntsc.flv", "30000/1001", 7, {30000, 1001}, false},
      {"7 Matroska frames at 30 fps", "seven.mkv", "30", 7, {30, 1}, false},
      {"7 MP4 frames at 29.97 fps", "seven_ntsc.mp4", "30000/1001", 7, {30000, 1001}, false},
      {"7 FLV frames of a clock 1 % fast", "seven_fast.flv", "30.3", 7, {0, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Clip(c.file, c.rate, c.frames);
    const ClipRate rate = RateOfClip(path, nullptr);
    EXPECT_EQ(rate.variable, c.variable);
    if (!c.variable) EXPECT_EQ(av_cmp_q(rate.rate, c.expected), 0) << rate.rate.num << "/" << rate.rate.den;
  }
}

// The first picture's time comes from the packets: FFmpeg's start time of a
// 7-frame Matroska clip whose writer moved the pictures by the sound's
// priming is the sound's (0), its first picture at 21 ms.
TEST(ClipRate, TheFirstPictureIsTheFirstPacketsNotFFmpegsStartTime) {
  const std::string path = Clip("seven_sound.mkv", "30", 7, true);
  AVFormatContext* format = nullptr;
  ASSERT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
  avformat_find_stream_info(format, nullptr);
  const AVStream* video = format->streams[BestVideoStream(*format)];
  // The fault the reading is about.
  EXPECT_EQ(video->start_time, 0);
  avformat_close_input(&format);

  ClipStart start;
  RateOfClip(path, &start);
  ASSERT_EQ(start.pictures.size(), 7u);
  EXPECT_NEAR(start.pictures.front(), 0.021, 0.0005);
  EXPECT_NEAR(start.sound, 0, 1e-9);
  ClipStart silent;
  RateOfClip(Clip("seven.mkv", "30", 7), &silent);
  EXPECT_TRUE(std::isnan(silent.sound));
}

}  // namespace
}  // namespace vlq
