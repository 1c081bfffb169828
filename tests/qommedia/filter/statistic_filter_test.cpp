/*
 * Checks a filter that passes items and notices on while it measures the item rate and logs. The
 * filter takes its clock as a template parameter, so the tests set the time by hand and get exact
 * rates without sleeping. RateLoggedAt moves the clock, sends one frame and reads the rate back
 * from the captured log, while a recorder behind the filter shows what was forwarded.
 */
#include "editor/filter/statistic_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "stage_recorders.h"
#include "test_clips.h"

namespace {

using vlq::test::FrameRecorder;
using vlq::test::LogCapture;

// A clock that moves only when the test moves it.
struct StepClock {
  using duration = std::chrono::milliseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<StepClock>;
  static constexpr bool is_steady = true;
  static time_point now() { return at; }
  // Static and therefore shared by all rigs, so a timing test sets it back to zero before Init.
  static inline time_point at{};
};

struct StatisticRig {
  std::shared_ptr<vlq::StatisticFilter<std::shared_ptr<AVFrame>, StepClock>> filter =
      std::make_shared<vlq::StatisticFilter<std::shared_ptr<AVFrame>, StepClock>>();
  std::shared_ptr<FrameRecorder> next = std::make_shared<FrameRecorder>();
  AVStream stream{};
  vlq::MediaContext ctx;

  StatisticRig() {
    // At 90000 ticks per second, a timestamp of 90000 is 1000 ms and 45000 is 500 ms, as the
    // notice lines below expect.
    stream.time_base = AVRational{1, 90000};
    ctx.src_index = 0;
    ctx.input_stream = &stream;
    filter->next_filter_ = next;
  }
};

// The rate in the fps line that `frame` at `ms` after Init logs; -1 without one.
double RateLoggedAt(StatisticRig& rig, const std::shared_ptr<AVFrame>& frame, int ms) {
  StepClock::at = StepClock::time_point(std::chrono::milliseconds(ms));
  LogCapture log;
  EXPECT_TRUE(rig.filter->Filter(&rig.ctx, frame));
  const std::string text = log.Text();
  std::smatch m;
  // The character class also admits exponent forms such as 1e+06, which std::stod can read.
  if (!std::regex_search(text, m, std::regex("src index 0, fps:([0-9.e+-]+)\n"))) return -1;
  return std::stod(m[1].str());
}

TEST(StatisticFilter, ReportsTheRateOfTheFirstFullSecond) {
  StatisticRig rig;
  // One empty frame is sent every time. The deleter wraps av_frame_free because that function
  // takes the address of the pointer.
  auto frame = std::shared_ptr<AVFrame>(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  StepClock::at = StepClock::time_point();
  ASSERT_TRUE(rig.filter->Init(&rig.ctx));
  // Nothing before a full second has passed.
  for (int ms : {0, 300, 999}) EXPECT_EQ(RateLoggedAt(rig, frame, ms), -1) << ms;
  // Four items in exactly one second.
  const double rate = RateLoggedAt(rig, frame, 1000);
  EXPECT_GT(rate, 0.0);
  EXPECT_LE(rate, 4.0);
  // Frames at 0, 300, 999 and 1000 ms make 4 items in 1.0 s, so the frame that completes the
  // second is counted in it.
  EXPECT_DOUBLE_EQ(rate, 4.0);
  EXPECT_NEAR(rig.filter->frame_rate(), rate, 1e-4);
  EXPECT_EQ(rig.next->Items().size(), 4u);
  // The next window starts at that report and is divided by its own length.
  EXPECT_EQ(RateLoggedAt(rig, frame, 1500), -1);
  EXPECT_EQ(RateLoggedAt(rig, frame, 1999), -1);
  // The window runs from 1000 to 2500 ms and holds the frames at 1500, 1999 and 2500: 3 / 1.5 s =
  // 2.0. At 1999 only 999 ms had passed, hence no report.
  EXPECT_DOUBLE_EQ(RateLoggedAt(rig, frame, 2500), 2.0);
  EXPECT_DOUBLE_EQ(rig.filter->frame_rate(), 2.0);
  EXPECT_EQ(rig.next->Items().size(), 7u);
}

TEST(StatisticFilter, LogsAndForwardsNotices) {
  StatisticRig rig;
  struct Case {
    int type;
    vlq::any data;
    const char* line;
  } cases[] = {{0, vlq::any(), "src index 0 notify eof.\n"},
               {1, vlq::any(90000LL), "src index 0,notify first video pkt dts in ms:1000\n"},
               {2, vlq::any(45000LL), "src index 0,notify first audio pkt dts in ms:500\n"},
               {7, vlq::any(), nullptr}};
  for (const auto& c : cases) {
    vlq::MediaNotify notify;
    notify.type = c.type;
    notify.data = c.data;
    LogCapture log;
    rig.filter->Notify(&rig.ctx, notify);
    // Type 7 has no expected line, so only its forwarding is checked, through Calls() after the
    // loop.
    if (c.line) EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
  }
  EXPECT_EQ(rig.next->Calls(), (std::vector<std::string>{"notify0", "notify1", "notify2", "notify7"}));

  vlq::MediaNotify wrong;
  wrong.type = 1;
  wrong.data = 90000;  // an int, not a long long
  // The payload type must match exactly; the int is not widened, and the exception reaches the
  // caller of Notify.
  EXPECT_THROW(rig.filter->Notify(&rig.ctx, wrong), std::bad_cast);
}

}  // namespace
