// How a video's duration and frame rate settle trim, capture time and rates.

#include <gtest/gtest.h>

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
