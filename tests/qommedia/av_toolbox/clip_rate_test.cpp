#include "av_toolbox/clip_rate.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vlq
