#include "editor/filter/statistic_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "stage_recorders.h"
#include "test_clips.h"

namespace {

using namespace std::chrono_literals;
using vlq::test::FrameRecorder;
using vlq::test::LogCapture;

struct StatisticRig {
  std::shared_ptr<vlq::StatisticFilter<std::shared_ptr<AVFrame>>> filter =
      std::make_shared<vlq::StatisticFilter<std::shared_ptr<AVFrame>>>();
  std::shared_ptr<FrameRecorder> next = std::make_shared<FrameRecorder>();
  AVStream stream{};
  vlq::MediaContext ctx;

  StatisticRig() {
    stream.time_base = AVRational{1, 90000};
    ctx.src_index = 0;
    ctx.input_stream = &stream;
    filter->next_filter_ = next;
  }
};

TEST(StatisticFilter, ReportsTheRateOfTheFirstFullSecond) {
  StatisticRig rig;
  auto frame = std::shared_ptr<AVFrame>(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::string before;
  {
    LogCapture log;
    ASSERT_TRUE(rig.filter->Init(&rig.ctx));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rig.filter->Filter(&rig.ctx, frame));
    before = log.Text();
  }
  EXPECT_EQ(before.find(", fps:"), std::string::npos);
  std::this_thread::sleep_for(1050ms);
  LogCapture log;
  EXPECT_TRUE(rig.filter->Filter(&rig.ctx, frame));
  std::smatch m;
  const std::string text = log.Text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("src index 0, fps:([0-9.e+-]+)\n"))) << text;
  // Four items in a window of at least one second.
  const double rate = std::stod(m[1].str());
  EXPECT_GT(rate, 0.0);
  EXPECT_LE(rate, 4.0);
  EXPECT_NEAR(rig.filter->frame_rate(), rate, 1e-4);
  EXPECT_EQ(rig.next->Items().size(), 4u);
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
    if (c.line) EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
  }
  EXPECT_EQ(rig.next->Calls(), (std::vector<std::string>{"notify0", "notify1", "notify2", "notify7"}));

  vlq::MediaNotify wrong;
  wrong.type = 1;
  wrong.data = 90000;  // an int, not a long long
  EXPECT_THROW(rig.filter->Notify(&rig.ctx, wrong), std::bad_cast);
}

}  // namespace
