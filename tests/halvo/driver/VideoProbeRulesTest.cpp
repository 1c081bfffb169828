// How a video's duration and frame rate settle trim, capture time and rates.

#include <gtest/gtest.h>

#include <cmath>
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
// spare.
TEST(VideoProbeRules, LensTimesAgainstTheClock) {
  struct Row {
    std::string name;
    std::vector<double> times;
    int64_t slots;
    bool wholeSteps;
    double drift;  // within 0.05 frame
  };
  const Row rows[] = {
      {"steady", pictureTimes(60, [](int n) { return n / 30.0; }, false), 60, true, 0},
      {"lacking 5 to 7, in milliseconds",
       pictureTimes(30, [](int n) { return n / 30.0; }, true, [](int n) { return n >= 5 && n <= 7; }), 30, true, 0},
      {"at 29.97 fps", pictureTimes(60, [](int n) { return n * 1.001 / 30; }, false), 60, true, 0.059},
      {"a clock 1 % fast", pictureTimes(60, [](int n) { return n / 30.3; }, false), 60, false, -0.584},
      {"a clock 1 % slow, in milliseconds", pictureTimes(60, [](int n) { return n / 29.7; }, true), 60, false, 0.596},
      {"20 and 46 ms apart in turn", pictureTimes(62, [](int n) { return (n / 2) * 0.066 + (n % 2) * 0.020; }, false),
       62, false, -0.61},
      {"jittered by 12 ms", pictureTimes(60, jittered, true), 60, false, 0},
      {"jittered by 12 ms, lacking 20 and 21", pictureTimes(60, jittered, true, [](int n) { return n / 2 == 10; }), 60,
       false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const video_probe::LensTimes times = video_probe::lensTimes(row.times, 30);
    EXPECT_EQ(times.pictures, static_cast<int64_t>(row.times.size()));
    EXPECT_EQ(times.slots, row.slots);
    EXPECT_EQ(times.wholeSteps, row.wholeSteps);
    EXPECT_NEAR(times.drift, row.drift, 0.05);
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
