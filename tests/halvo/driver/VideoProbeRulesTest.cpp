// How a video's duration and frame rate settle trim, capture time and rates.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../support/TestSupport.h"
#include "model/StitchParam.h"
#include "model/VideoProbeRules.h"

using video_probe::StreamFacts;

namespace {

StreamFacts facts(int64_t durationMs, int num = 25, int den = 1, int realNum = 0, int realDen = 0) {
  StreamFacts f;
  f.width = 320;
  f.height = 240;
  f.durationMs = durationMs;
  f.avgRateNum = num;
  f.avgRateDen = den;
  f.realRateNum = realNum;
  f.realRateDen = realDen;
  return f;
}

}  // namespace

TEST(VideoProbeRules, TrimRangeAgainstTheDuration) {
  struct Case {
    float start, end;
    int64_t durationMs;
    float expectedStart, expectedEnd;
  };
  const std::vector<Case> cases = {
      {0, 0, 300000, 0, 300},        // end 0 becomes the duration
      {0, 500, 300000, 0, 300},      // end beyond the file
      {400, 0, 300000, 300, 300},    // start beyond the file
      {1.5f, 10, 300000, 1.5f, 10},  // inside: unchanged
      {0, 0, -1, -0.001f, -0.001f},  // no duration: S is -0.001 s
  };
  for (const auto& row : cases) {
    VideoFileGroup group;
    group.start = row.start;
    group.end = row.end;
    testing::internal::CaptureStdout();
    video_probe::applyToGroup(group, facts(row.durationMs), "/in/a.mp4");
    testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(group.start, row.expectedStart) << row.start << " " << row.durationMs;
    EXPECT_FLOAT_EQ(group.end, row.expectedEnd) << row.end << " " << row.durationMs;
    EXPECT_EQ(group.width, 320);
    EXPECT_EQ(group.height, 240);
    EXPECT_FLOAT_EQ(group.fps, 25.0f);
  }
}

TEST(VideoProbeRules, FrameRatesStayExact) {
  struct Case {
    StreamFacts facts;
    float expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {facts(1000, 30000, 1001), 30000.0f / 1001.0f, false},
      {facts(1000, 25, 1), 25.0f, false},
      {facts(1000, 24000, 1001), 23.976024f, false},
      {facts(1000, 0, 0, 50, 1), 50.0f, true},  // no average rate: the stream's rate
      {facts(1000, 30, 0, 0, 0), 30.0f, true},  // zero denominator, nothing else: 30
      {facts(1000, 0, 1, 0, 1), 30.0f, true},   // FFmpeg's "unknown" 0/1
  };
  for (const auto& row : cases) {
    testing::internal::CaptureStdout();
    const float rate = video_probe::frameRate(row.facts, "/in/a.mp4");
    const auto warnings = halvo_test::logTexts(testing::internal::GetCapturedStdout(), "WARNING");
    EXPECT_FLOAT_EQ(rate, row.expected);
    EXPECT_EQ(warnings.size(), row.warns ? 1u : 0u);
  }
  EXPECT_NEAR(video_probe::frameRate(facts(1, 30000, 1001), ""), 29.97f, 1e-4f);
}

TEST(VideoProbeRules, CaptureTimeAndOutputRate) {
  struct Case {
    int64_t captureTime;
    int64_t durationMs;
    float outputFps;
    int64_t expectedCapture;
    float expectedOutputFps;
  };
  const std::vector<Case> cases = {
      {0, 60000, 0, 500, 29.97f},
      {1000000, 60000, 0, 59500, 29.97f},
      {2500, 60000, 25, 2500, 25},
      {0, 800, 0, 300, 29.97f},  // shorter than a second: the upper bound wins
  };
  for (const auto& row : cases) {
    StitchParam param;
    param.blend.captureTime = row.captureTime;
    param.output.fps = row.outputFps;
    video_probe::applyToJob(param, facts(row.durationMs), 29.97f);
    EXPECT_EQ(param.blend.captureTime, row.expectedCapture);
    EXPECT_FLOAT_EQ(param.output.fps, row.expectedOutputFps);
  }
}

namespace {

// Times of `frames` pictures: frame n at `time(n)` seconds, left out where
// `lacking(n)`, rounded to whole milliseconds when `ms`.
std::vector<double> pictureTimes(int frames, double (*time)(int), bool ms, bool (*lacking)(int) = nullptr) {
  std::vector<double> times;
  for (int n = 0; n < frames; ++n) {
    if (lacking != nullptr && lacking(n)) continue;
    times.push_back(ms ? std::round(time(n) * 1000) / 1000 : time(n));
  }
  return times;
}

double jittered(int n) { return n / 30.0 + 0.012 * std::sin(n * 2.399963 + 0.5); }

}  // namespace

// A lens's times against a 30 fps clock: frames it lacks are whole steps
// whatever its jitter, and a pace of its own shows as drift by its last
// picture (negative when its clock runs fast), not as frames lacking or to
// spare. Where the last picture itself lies is its own: frames 20 and 46 ms
// apart in turn end a whole frame ahead where their line has drifted 0.61,
// and a jittered last picture is as far off as its jitter.
TEST(VideoProbeRules, LensTimesAgainstTheClock) {
  struct Row {
    std::string name;
    std::vector<double> times;
    int64_t slots;
    bool wholeSteps;
    double drift;       // within 0.05 frame
    double lastOffset;  // within 0.05 frame, counted from the first picture
  };
  const Row rows[] = {
      {"steady", pictureTimes(60, [](int n) { return n / 30.0; }, false), 60, true, 0, 0},
      {"lacking 5 to 7, in milliseconds",
       pictureTimes(30, [](int n) { return n / 30.0; }, true, [](int n) { return n >= 5 && n <= 7; }), 30, true, 0,
       0.01},
      {"at 29.97 fps", pictureTimes(60, [](int n) { return n * 1.001 / 30; }, false), 60, true, 0.059, 0.059},
      {"a clock 1 % fast", pictureTimes(60, [](int n) { return n / 30.3; }, false), 60, false, -0.584, -0.584},
      {"a clock 1 % slow, in milliseconds", pictureTimes(60, [](int n) { return n / 29.7; }, true), 60, false, 0.596,
       0.61},
      {"20 and 46 ms apart in turn", pictureTimes(62, [](int n) { return (n / 2) * 0.066 + (n % 2) * 0.020; }, false),
       62, false, -0.61, -1},
      {"jittered by 12 ms", pictureTimes(60, jittered, true), 60, false, 0, -0.41},
      {"jittered by 12 ms, lacking 20 and 21", pictureTimes(60, jittered, true, [](int n) { return n / 2 == 10; }), 60,
       false, 0, -0.41},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const video_probe::LensTimes times = video_probe::lensTimes(row.times, 30);
    EXPECT_EQ(times.pictures, static_cast<int64_t>(row.times.size()));
    EXPECT_EQ(times.slots, row.slots);
    EXPECT_EQ(times.wholeSteps, row.wholeSteps);
    EXPECT_NEAR(times.drift, row.drift, 0.05);
    EXPECT_NEAR(times.lastOffset, row.lastOffset, 0.05);
  }
}

namespace {

// A lens's first 48 pictures, from picture `first` on, in whole milliseconds.
std::vector<double> from(int first, double (*time)(int)) {
  std::vector<double> times;
  for (int n = first; n < first + 48; ++n) times.push_back(std::round(time(n) * 1000) / 1000);
  return times;
}

double steady(int n) { return n / 30.0; }
// As a Matroska writer moves a clip whose AAC sound primes 1024 samples at 48 kHz.
double primed(int n) { return n / 30.0 + 0.021; }
// Jittered by up to 12 ms, slowly, the first picture 11.6 ms late.
double lateFirst(int n) { return n / 30.0 + 0.012 * std::sin(n * 0.5 + 1.3124); }
double alternating(int n) { return (n / 2) * 0.066 + (n % 2) * 0.020; }

}  // namespace

// Each lens is placed on the group's clock by its own clock: a writer's move
// by the sound's priming and a steady lens's part of a frame are taken off,
// a lens of irregular times keeps its times (its first picture's jitter
// included), and whole frames late are kept as lateness.
TEST(VideoProbeRules, EachLensIsPlacedByItsOwnClock) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  struct Lens {
    std::vector<double> pictures;
    bool steady;
    double sound;
    double origin;   // expected
    int64_t frames;  // expected
    double within = 0.001;  // of `origin`
  };
  struct Row {
    std::string name;
    std::vector<Lens> lenses;
  };
  const Row rows[] = {
      {"in step", {{from(0, steady), true, kNone, 0, 0}, {from(0, steady), true, kNone, 0, 0}}},
      {"lens 0 moved by its sound's priming",
       {{from(0, primed), true, 0, 0.021, 0}, {from(0, steady), true, kNone, 0, 0}}},
      {"lens 0 moved by its priming and one frame late",
       {{from(1, primed), true, 1 / 30.0, 0.021, 1}, {from(0, steady), true, kNone, 0, 0}}},
      // A frame after its sound, less the rounding (MP4's writer puts it
      // 0.3 ms early): started late, not moved.
      {"lens 0's pictures a frame after its sound",
       {{from(1, steady), true, 0, 0, 1}, {from(0, steady), true, kNone, 0, 0}}},
      {"a steady lens copied from a moved clip, without its sound, two frames late",
       {{from(0, primed), true, 0, 0.021, 0}, {from(2, primed), true, kNone, 0.021, 2}}},
      // Its copy's writer put it 12 ms later still (Matroska, B-frames): two
      // frames after the moved lens's pictures, three after its sound.
      {"a steady lens copied two frames late and 0.1 s after a moved lens's sound",
       {{from(0, primed), true, 0, 0.021, 0},
        {from(2, +[](int n) { return n / 30.0 + 0.0333; }), true, kNone, 0.0333, 2}}},
      {"a lens whose first picture is jittered 11.6 ms late",
       {{from(0, steady), true, kNone, 0, 0}, {from(0, lateFirst), false, kNone, 0, 0}}},
      {"frames 20 and 46 ms apart in turn",
       {{from(0, steady), true, kNone, 0, 0}, {from(0, alternating), false, kNone, 0, 0}}},
      {"a jittered lens moved by its sound's priming",
       {{from(0, steady), true, kNone, 0, 0},
        // The line through its jitter, not its first picture 11.6 ms later.
        {from(0, +[](int n) { return lateFirst(n) + 0.021; }), false, 0, 0.021, 0, 0.003}}},
      {"a jittered lens two frames late",
       {{from(0, steady), true, kNone, 0, 0}, {from(2, lateFirst), false, kNone, 0, 2}}},
      {"a jittered lens a frame before the steady ones starts the group",
       {{from(1, steady), true, kNone, 0, 1}, {from(0, lateFirst), false, kNone, 0, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<video_probe::LensClock> lenses;
    for (const Lens& lens : row.lenses) lenses.push_back({lens.pictures, lens.steady, lens.sound});
    const auto places = video_probe::placeLenses(lenses, 30);
    ASSERT_EQ(places.size(), row.lenses.size());
    for (size_t i = 0; i < places.size(); ++i) {
      SCOPED_TRACE("lens " + std::to_string(i));
      EXPECT_NEAR(places[i].origin, row.lenses[i].origin, row.lenses[i].within);
      EXPECT_EQ(places[i].frames, row.lenses[i].frames);
      EXPECT_NEAR(places[i].first, row.lenses[i].pictures.front() - places[i].origin, 1e-9);
    }
  }
}

// Every lens a frame or more late is named with its own whole frames.
TEST(VideoProbeRules, EveryLateLensIsListed) {
  const video_probe::LateStart late = video_probe::lateStart({0.0, 0.033, 0.1, 0.02}, 30);
  EXPECT_EQ(late.lens, 2u);
  EXPECT_EQ(late.frames, 3);
  const std::vector<std::pair<size_t, int64_t>> expected = {{1, 1}, {2, 3}};
  EXPECT_EQ(late.late, expected);
}
