// Frame synchronisation on made-up timestamps: one thread per lens, as in a
// pipe, with a recording stage behind the filter.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "SyncRig.h"
#include "support/TestSupport.h"

namespace {

using sync_test::MakeFrame;
using sync_test::StreamSpec;
using sync_test::SyncRig;
using PtsLists = std::vector<std::vector<int64_t>>;

constexpr int kLenses = 6;
constexpr auto kTimeLimit = std::chrono::seconds(30);

vlq::MediaNotify EndOfStream() { return vlq::MediaNotify{vlq::MediaNotify::kEndOfStream, {}}; }

uint8_t PixelValue(int lens, size_t n) { return static_cast<uint8_t>(lens * 40 + n); }

// One thread per lens feeds its frames and then its end notice; then every
// lens closes, as the pipe does once all sources have ended. False when the
// threads did not finish in time (they are then released by cancels).
bool RunLenses(SyncRig& rig, const PtsLists& pts) {
  std::vector<std::future<void>> lenses;
  for (int lens = 0; lens < rig.lenses(); ++lens) {
    lenses.push_back(std::async(std::launch::async, [&rig, &pts, lens] {
      for (size_t n = 0; n < pts[lens].size(); ++n) {
        rig.filter->Filter(rig.context(lens), MakeFrame(pts[lens][n], PixelValue(lens, n)));
      }
      rig.filter->Notify(rig.context(lens), EndOfStream());
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  bool finished = true;
  for (auto& lens : lenses) finished = lens.wait_until(deadline) == std::future_status::ready && finished;
  if (!finished) {
    for (int lens = 0; lens < rig.lenses(); ++lens) rig.filter->Cancel(rig.context(lens));
  }
  for (auto& lens : lenses) lens.wait();
  for (int lens = 0; lens < rig.lenses(); ++lens) rig.filter->Close(rig.context(lens));
  return finished;
}

// The pts each lens contributed to the sets that went out, in order.
PtsLists OutputPts(SyncRig& rig) {
  PtsLists out(rig.lenses());
  for (const auto& set : rig.stage->sets) {
    for (int lens = 0; lens < rig.lenses(); ++lens) {
      EXPECT_TRUE(set->filled[lens] && set->frames[lens]) << "lens " << lens << " missing from a set";
      out[lens].push_back(set->frames[lens] ? set->frames[lens]->pts : -1);
    }
  }
  return out;
}

bool SamePixels(const AVFrame* a, const AVFrame* b) {
  if (a->width != b->width || a->height != b->height || a->format != b->format) return false;
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? a->height : a->height / 2;
    const int bytes = plane == 0 ? a->width : a->width / 2;
    for (int y = 0; y < rows; ++y) {
      if (std::memcmp(a->data[plane] + y * a->linesize[plane], b->data[plane] + y * b->linesize[plane], bytes) != 0) {
        return false;
      }
    }
  }
  return true;
}

std::vector<std::string> SyncLines(const std::string& output) {
  std::vector<std::string> lines;
  for (const auto& text : halvo_test::logTexts(output, "INFO")) {
    if (text.rfind("discard frame", 0) == 0 || text.rfind("copy previous frame", 0) == 0) lines.push_back(text);
  }
  return lines;
}

struct TimestampCase {
  std::string name;
  AVRational reference_rate;
  std::vector<int64_t> others;                   // pts (ms) of every lens not listed below
  std::map<int, std::vector<int64_t>> lens_pts;  // lenses with their own pts
  std::map<int, std::vector<int64_t>> lens_out;  // what those lenses contribute to the sets
  std::vector<std::string> log;                  // discard and copy lines, in order
};

std::vector<int64_t> InStep(int frames) {
  std::vector<int64_t> pts;
  for (int n = 0; n < frames; ++n) pts.push_back(std::lround(n * 1000.0 / 30));
  return pts;
}

const std::vector<TimestampCase> kTimestampCases = {
    {"all lenses in step", {30, 1}, InStep(60), {}, {}, {}},
    {"a late lens is dropped and the set waits for its next frame",
     {30, 1},
     {1000, 1033},
     {{3, {950, 1000, 1033}}},
     {{3, {1000, 1033}}},
     {"discard frame,index:3"}},
    {"an early lens repeats its previous frame and its frame waits for the next set",
     {30, 1},
     {967, 1000, 1033},
     {{2, {967, 1050}}},
     {{2, {967, 967, 1050}}},
     {"copy previous frame,index:2"}},
    {"lenses within one frame period stay", {30, 1}, {1000}, {{4, {1033}}, {1, {967}}}, {{4, {1033}}, {1, {967}}}, {}},
    {"exactly one period off either way stays",
     {25, 1},
     {1000, 1040},
     {{1, {960, 1000}}, {2, {1040, 1080}}},
     {{1, {960, 1000}}, {2, {1040, 1080}}},
     {}},
    {"an early lens in the first set has nothing to repeat", {30, 1}, {1000}, {{2, {1050}}}, {{2, {1050}}}, {}},
    {"a late and an early lens in one set lose nothing and stay in order",
     {30, 1},
     {967, 1000, 1033, 1067},
     {{3, {967, 960, 1000, 1033, 1067}}, {2, {950, 1050, 1083}}},
     {{3, {967, 1000, 1033, 1067}}, {2, {950, 950, 1050, 1083}}},
     {"discard frame,index:3", "copy previous frame,index:2"}},
};

}  // namespace

TEST(FrameSyncFilter, TimestampTable) {
  for (const auto& c : kTimestampCases) {
    SCOPED_TRACE(c.name);
    std::vector<StreamSpec> specs(kLenses);
    specs[0].avg_frame_rate = c.reference_rate;
    SyncRig rig(specs);
    ASSERT_TRUE(rig.initAll());

    PtsLists pts(kLenses, c.others), expected(kLenses, c.others);
    for (const auto& [lens, list] : c.lens_pts) pts[lens] = list;
    for (const auto& [lens, list] : c.lens_out) expected[lens] = list;

    testing::internal::CaptureStdout();
    const bool finished = RunLenses(rig, pts);
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished) << "lens threads still waiting";
    EXPECT_EQ(OutputPts(rig), expected);
    EXPECT_EQ(SyncLines(output), c.log);

    // A repeated frame is a copy with its own buffer, pixel for pixel equal.
    const auto& sets = rig.stage->sets;
    for (size_t s = 1; s < sets.size(); ++s) {
      for (int lens = 0; lens < kLenses; ++lens) {
        const auto& before = sets[s - 1]->frames[lens];
        const auto& now = sets[s]->frames[lens];
        if (!before || !now || before->pts != now->pts) continue;
        EXPECT_NE(before->data[0], now->data[0]) << "set " << s << " lens " << lens << " shares its buffer";
        EXPECT_TRUE(SamePixels(before.get(), now.get())) << "set " << s << " lens " << lens;
      }
    }
  }
}

TEST(FrameSyncFilter, ReferenceToleranceFollowsItsFrameRate) {
  struct Case {
    AVRational avg, real;
    float rate;
    bool warns;
  };
  const Case cases[] = {
      {{30000, 1001}, {30000, 1001}, 29.97f, false},
      {{0, 0}, {25, 1}, 25.f, true},
      {{0, 1}, {0, 0}, 30.f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    std::vector<StreamSpec> specs(1);
    specs[0].avg_frame_rate = c.avg;
    specs[0].r_frame_rate = c.real;
    SyncRig rig(specs);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rig.initAll());
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(rig.filter->streamInfo(0)->frame_rate, c.rate, 1e-3);
    EXPECT_EQ(halvo_test::logTexts(output, "WARNING").size(), c.warns ? 1u : 0u) << output;
  }
  std::vector<StreamSpec> specs(1);
  specs[0].avg_frame_rate = {30000, 1001};
  SyncRig rig(specs);
  ASSERT_TRUE(rig.initAll());
  EXPECT_NEAR(rig.filter->streamInfo(0)->toleranceMs(), 33.37, 0.005);
}

TEST(FrameSyncFilter, InitRecordsEachLensAndInitialisesTheNextStageOnce) {
  std::vector<StreamSpec> specs(kLenses);
  specs[2].time_base = {1, 90000};
  specs[2].duration = 4242;
  SyncRig rig(specs);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(rig.initAll());
  EXPECT_TRUE(rig.filter->Init(rig.context(2)));  // again: the record is replaced
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rig.stage->inits, 1);
  const auto info = rig.filter->streamInfo(2);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->time_base.den, 90000);
  EXPECT_EQ(info->duration, 4242);
  EXPECT_EQ(rig.filter->streamInfo(kLenses), nullptr);
  EXPECT_EQ(halvo_test::logTexts(output, "INFO").front().rfind("framesync filter:", 0), 0u);

  // A context the filter cannot place is refused with a reason.
  vlq::MediaContext outside;
  outside.src_index = kLenses;
  outside.input_stream = rig.context(0)->input_stream;
  vlq::MediaContext no_stream;
  no_stream.src_index = 1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(rig.filter->Init(&outside));
  EXPECT_FALSE(rig.filter->Init(&no_stream));
  EXPECT_EQ(halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR").size(), 2u);
  EXPECT_EQ(rig.stage->inits, 1);
}

TEST(FrameSyncFilter, UnsetReferenceIsTheShortestStreamLowestIndexOnTies) {
  std::vector<StreamSpec> specs(kLenses);
  const int64_t durations[kLenses] = {900, 700, 300, 300, 500, 800};
  for (int i = 0; i < kLenses; ++i) specs[i].duration = durations[i];
  SyncRig rig(specs, -1);
  ASSERT_TRUE(rig.initAll());
  testing::internal::CaptureStdout();
  const bool finished = RunLenses(rig, PtsLists(kLenses, {0, 33}));
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(finished);
  EXPECT_EQ(rig.filter->referenceIndex(), 2);
  int selected = 0;
  for (const auto& text : halvo_test::logTexts(output, "INFO")) selected += text == "reference index selected:2";
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(rig.stage->sets.size(), 2u);
}

// Five lenses wait on an incomplete set; one way or another the filter ends
// and every one of them must come back.
TEST(FrameSyncFilter, EndCancelAndCloseReleaseWaitingLensesAndDropLaterFrames) {
  enum class Ender { kEndNotice, kCancel, kClose };
  for (Ender ender : {Ender::kEndNotice, Ender::kCancel, Ender::kClose}) {
    SCOPED_TRACE(static_cast<int>(ender));
    SyncRig rig{std::vector<StreamSpec>(kLenses)};
    ASSERT_TRUE(rig.initAll());
    testing::internal::CaptureStdout();
    std::vector<std::future<bool>> waiting;
    for (int lens = 0; lens < kLenses - 1; ++lens) {
      waiting.push_back(std::async(std::launch::async, [&rig, lens] {
        return rig.filter->Filter(rig.context(lens), MakeFrame(0, 1));
      }));
    }
    // Give the threads time to reach their wait; the outcome is the same if not.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vlq::MediaContext* last = rig.context(kLenses - 1);
    switch (ender) {
      case Ender::kEndNotice: rig.filter->Notify(last, EndOfStream()); break;
      case Ender::kCancel: rig.filter->Cancel(last); break;
      case Ender::kClose: rig.filter->Close(last); break;
    }
    bool released = true;
    for (auto& lens : waiting) released = lens.wait_for(kTimeLimit) == std::future_status::ready && released;
    if (!released) {
      for (int lens = 0; lens < kLenses; ++lens) rig.filter->Cancel(rig.context(lens));
    }
    for (auto& lens : waiting) EXPECT_TRUE(lens.get());
    EXPECT_TRUE(released);

    // Later frames, even the one that would complete the set, are dropped.
    EXPECT_TRUE(rig.filter->Filter(last, MakeFrame(0, 1)));
    EXPECT_TRUE(rig.filter->Filter(rig.context(0), MakeFrame(33, 1)));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(rig.stage->sets.empty());
    EXPECT_EQ(rig.stage->notices, ender == Ender::kEndNotice ? std::vector<int>{0} : std::vector<int>{});
    EXPECT_EQ(rig.stage->cancels, ender == Ender::kCancel ? 1 : 0);
    EXPECT_EQ(rig.stage->closes, ender == Ender::kClose ? 1 : 0);
  }
}

TEST(FrameSyncFilter, EveryCancelPassesOnButTheNextStageClosesOnce) {
  SyncRig rig{std::vector<StreamSpec>(kLenses)};
  ASSERT_TRUE(rig.initAll());
  testing::internal::CaptureStdout();
  for (int lens = 0; lens < kLenses; ++lens) rig.filter->Cancel(rig.context(lens));
  for (int lens = 0; lens < kLenses; ++lens) rig.filter->Close(rig.context(lens));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rig.stage->cancels, kLenses);
  EXPECT_EQ(rig.stage->closes, 1);
  int closing = 0;
  for (const auto& text : halvo_test::logTexts(output, "INFO")) closing += text == "close framesync filter";
  EXPECT_EQ(closing, 1);
}

TEST(FrameSyncFilter, ARefusedSetIsReportedToTheLensThatCompletedIt) {
  SyncRig rig{std::vector<StreamSpec>(kLenses)};
  ASSERT_TRUE(rig.initAll());
  rig.stage->accept = false;
  std::vector<std::future<bool>> lenses;
  for (int lens = 0; lens < kLenses; ++lens) {
    lenses.push_back(std::async(std::launch::async, [&rig, lens] {
      return rig.filter->Filter(rig.context(lens), MakeFrame(0, 1));
    }));
  }
  bool finished = true;
  for (auto& lens : lenses) finished = lens.wait_for(kTimeLimit) == std::future_status::ready && finished;
  if (!finished) {
    for (int lens = 0; lens < kLenses; ++lens) rig.filter->Cancel(rig.context(lens));
  }
  int refused = 0;
  for (auto& lens : lenses) refused += lens.get() ? 0 : 1;
  EXPECT_TRUE(finished);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(rig.stage->sets.size(), 1u);
}

TEST(FrameSyncFilter, FramesItCannotPlaceAreDroppedWithAnError) {
  SyncRig rig{std::vector<StreamSpec>(2)};
  vlq::MediaContext outside;
  outside.src_index = 2;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(rig.initAll());
  EXPECT_TRUE(rig.filter->Filter(&outside, MakeFrame(0, 1)));
  EXPECT_TRUE(rig.filter->Filter(rig.context(0), nullptr));
  const auto errors = halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR");
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_TRUE(rig.stage->sets.empty());
}

// A lens without a video chain never delivers: a frame of the others is
// refused at once (the pipe then fails) instead of waiting for it.
TEST(FrameSyncFilter, ALensThatNeverStartedIsNotWaitedFor) {
  SyncRig rig{std::vector<StreamSpec>(kLenses)};
  for (int lens = 0; lens < kLenses; ++lens) {
    if (lens != 3) ASSERT_TRUE(rig.filter->Init(rig.context(lens)));
  }
  testing::internal::CaptureStdout();
  auto first = std::async(std::launch::async, [&rig] { return rig.filter->Filter(rig.context(0), MakeFrame(0, 1)); });
  const bool returned = first.wait_for(kTimeLimit) == std::future_status::ready;
  if (!returned) rig.filter->Cancel(rig.context(0));
  const bool accepted = first.get();
  const auto errors = halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR");
  EXPECT_TRUE(returned) << "the lens waited for lens 3";
  EXPECT_FALSE(accepted);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().find("source 3 delivers no video"), std::string::npos) << errors.front();
  EXPECT_TRUE(rig.stage->sets.empty());
}
