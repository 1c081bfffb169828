// Frame synchronisation on made-up timestamps: one thread per lens, as in a
// pipe, with a recording stage behind the filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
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

// The frame number each lens contributed to the sets that went out, in order,
// told by its pixels (the sets carry the clock's times, not the frames').
std::vector<std::vector<int>> OutputFrames(SyncRig& rig) {
  std::vector<std::vector<int>> out(rig.lenses());
  for (const auto& set : rig.stage->sets) {
    for (int lens = 0; lens < rig.lenses(); ++lens) {
      EXPECT_TRUE(set->filled[lens] && set->frames[lens]) << "lens " << lens << " missing from a set";
      out[lens].push_back(set->frames[lens] ? static_cast<uint8_t>(set->frames[lens]->data[0][0] - lens * 40) : -1);
    }
  }
  return out;
}

// The time of each set that went out; every lens's frame carries it.
std::vector<int64_t> SetTimes(SyncRig& rig) {
  std::vector<int64_t> times;
  for (const auto& set : rig.stage->sets) {
    times.push_back(set->frames[0] ? set->frames[0]->pts : -1);
    for (int lens = 1; lens < rig.lenses(); ++lens) {
      EXPECT_TRUE(set->frames[lens] && set->frames[lens]->pts == times.back()) << "lens " << lens;
    }
  }
  return times;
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
  AVRational rate;                               // every lens's, average and nominal
  std::vector<int64_t> others;                   // pts (ms) of every lens not listed below
  std::map<int, std::vector<int64_t>> lens_pts;  // lenses with their own pts
  std::map<int, std::vector<int>> lens_out;      // the frame numbers those lenses contribute to the sets
  std::vector<int64_t> times;                    // of the sets that go out
  std::vector<std::string> log;                  // discard and copy lines, in order
  AVRational lens0_nominal{0, 0};                // lens 0's nominal rate, when not `rate`
};

std::vector<int64_t> InStep(int frames) {
  std::vector<int64_t> pts;
  for (int n = 0; n < frames; ++n) pts.push_back(std::lround(n * 1000.0 / 30));
  return pts;
}

std::vector<int> Numbers(int frames) {
  std::vector<int> numbers;
  for (int n = 0; n < frames; ++n) numbers.push_back(n);
  return numbers;
}

// Ten frames in step but for 5 to 7, whose times stay empty.
const std::vector<int64_t> kLacking = {0, 33, 67, 100, 133, 267, 300};
// From 233 ms on the frame at 267 ms is the nearest.
const std::vector<int> kLackingOut = {0, 1, 2, 3, 4, 4, 4, 5, 5, 6};
const std::vector<std::string> CopyLines(int lens, int count) {
  return std::vector<std::string>(count, "copy previous frame,index:" + std::to_string(lens));
}

const std::vector<TimestampCase> kTimestampCases = {
    {"all lenses in step", {30, 1}, InStep(60), {}, {}, InStep(60), {}},
    // Lens 0 is a lens like the others: the clock does not follow it.
    {"lens 0 lacking frames has its nearest frame stand in for them", {30, 1}, InStep(10), {{0, kLacking}},
     {{0, kLackingOut}}, InStep(10), CopyLines(0, 3)},
    {"lens 3 lacking frames has its nearest frame stand in for them", {30, 1}, InStep(10), {{3, kLacking}},
     {{3, kLackingOut}}, InStep(10), CopyLines(3, 3)},
    {"lenses 0 and 4 lacking frames at different times", {30, 1}, InStep(10),
     {{0, {0, 33, 67, 100, 133, 167, 200, 300}}, {4, {0, 100, 133, 167, 200, 233, 267, 300}}},
     {{0, {0, 1, 2, 3, 4, 5, 6, 6, 7, 7}}, {4, {0, 0, 1, 1, 2, 3, 4, 5, 6, 7}}}, InStep(10),
     {"copy previous frame,index:4", "copy previous frame,index:4", "copy previous frame,index:0",
      "copy previous frame,index:0"}},
    // Its nominal rate is the time base: the clock ticks at lens 1's. At
    // 67, 167 and 267 ms its frames before and after are about as near (23
    // and 22 ms): the earlier stands in again, and the later is never the nearest.
    {"lens 0's frames at irregular times give the picture nearest each time", {30, 1}, InStep(9),
     {{0, {0, 44, 89, 100, 144, 189, 200, 244, 289}}}, {{0, {0, 1, 1, 3, 4, 4, 6, 7, 7}}}, InStep(9),
     {"copy previous frame,index:0", "discard frame,index:0", "copy previous frame,index:0",
      "discard frame,index:0", "copy previous frame,index:0"},
     {1000, 1}},
    {"a lens with more frames than the clock's times loses those no time is nearest", {30, 1}, {1000, 1033, 1067},
     {{3, {1000, 1010, 1020, 1033, 1067}}}, {{3, {0, 3, 4}}}, {1000, 1033, 1067},
     {"discard frame,index:3", "discard frame,index:3"}},
    // At 25 fps times are whole milliseconds: a frame exactly a period off
    // lies on the time before or after; one short of that stays.
    {"a frame a period off belongs to the time before or after", {25, 1}, {1000, 1040, 1080},
     {{1, {1000, 1000, 1040, 1080}}, {2, {1000, 1080}}}, {{1, {0, 2, 3}}, {2, {0, 0, 1}}}, {1000, 1040, 1080},
     {"copy previous frame,index:2", "discard frame,index:1"}},
    // At 1040 ms lens 1's 1002 ms frame is the nearer by 2 ms, lens 2's
    // 1078 ms frame by 2 ms, which then stays the nearest for 1080 ms.
    {"each time takes the nearer frame, which may stand for two times", {25, 1}, {1000, 1040, 1080},
     {{1, {1000, 1002, 1080}}, {2, {1000, 1078, 1118}}}, {{1, {0, 1, 2}}, {2, {0, 1, 1}}}, {1000, 1040, 1080},
     {"copy previous frame,index:2"}},
    {"an early lens in the first set has nothing to repeat", {30, 1}, {1000}, {{2, {1050}}}, {{2, {0}}}, {1000}, {}},
    {"a late and an early lens in one set take their nearest frames, in order", {30, 1}, {1000, 1033, 1067, 1100},
     {{3, {1000, 1010, 1020, 1067, 1100}}, {2, {1000, 1110, 1143}}}, {{3, {0, 2, 3, 4}}, {2, {0, 0, 1, 1}}},
     {1000, 1033, 1067, 1100},
     {"discard frame,index:3", "copy previous frame,index:2", "copy previous frame,index:2"}},
    // A gap in every clip is no frame time of the group: nothing is made up.
    {"every lens skipping the same times", {30, 1}, {0, 33, 67, 167, 200}, {}, {}, {0, 33, 67, 167, 200}, {}},
};

}  // namespace

TEST(FrameSyncFilter, TimestampTable) {
  for (const auto& c : kTimestampCases) {
    SCOPED_TRACE(c.name);
    std::vector<StreamSpec> specs(kLenses);
    for (auto& spec : specs) spec.avg_frame_rate = spec.r_frame_rate = c.rate;
    if (c.lens0_nominal.den != 0) specs[0].r_frame_rate = c.lens0_nominal;
    SyncRig rig(specs);
    ASSERT_TRUE(rig.initAll());

    PtsLists pts(kLenses, c.others);
    std::vector<std::vector<int>> expected(kLenses, Numbers(static_cast<int>(c.others.size())));
    for (const auto& [lens, list] : c.lens_pts) pts[lens] = list;
    for (const auto& [lens, list] : c.lens_out) expected[lens] = list;

    testing::internal::CaptureStdout();
    const bool finished = RunLenses(rig, pts);
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished) << "lens threads still waiting";
    EXPECT_EQ(OutputFrames(rig), expected);
    EXPECT_EQ(SetTimes(rig), c.times);
    EXPECT_EQ(SyncLines(output), c.log);

    // A repeated frame is a copy with its own buffer, pixel for pixel equal.
    const auto& sets = rig.stage->sets;
    for (size_t s = 1; s < sets.size(); ++s) {
      for (int lens = 0; lens < kLenses; ++lens) {
        const auto& before = sets[s - 1]->frames[lens];
        const auto& now = sets[s]->frames[lens];
        if (!before || !now || before->data[0][0] != now->data[0][0]) continue;
        EXPECT_NE(before->data[0], now->data[0]) << "set " << s << " lens " << lens << " shares its buffer";
        EXPECT_TRUE(SamePixels(before.get(), now.get())) << "set " << s << " lens " << lens;
      }
    }
  }
}

// A lens's rate is its nominal rate, which a camera that dropped frames keeps;
// a nominal rate that is no frame rate (frames at irregular times) gives way
// to the average; neither gives 30 with a WARNING.
TEST(FrameSyncFilter, LensRateIsTheRateItsFramesComeAt) {
  struct Case {
    AVRational avg, real;
    float rate;
    bool variable, warns;
  };
  const Case cases[] = {
      {{30000, 1001}, {30000, 1001}, 29.97f, false, false},
      {{0, 0}, {25, 1}, 25.f, false, false},
      {{117, 4}, {30, 1}, 30.f, false, false},                 // a dropped frame
      {{691200, 23377}, {15360, 1}, 29.567f, true, false},     // irregular times, 1/15360
      {{0, 1}, {0, 0}, 30.f, false, true},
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
    EXPECT_EQ(rig.filter->streamInfo(0)->variable, c.variable);
    EXPECT_EQ(halvo_test::logTexts(output, "WARNING").size(), c.warns ? 1u : 0u) << output;
  }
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

TEST(FrameSyncFilter, UnsetTimeBaseLensIsTheShortestStreamLowestIndexOnTies) {
  std::vector<StreamSpec> specs(kLenses);
  const int64_t durations[kLenses] = {900, 700, 300, 300, 500, 800};
  for (int i = 0; i < kLenses; ++i) specs[i].duration = durations[i];
  SyncRig rig(specs, -1);
  ASSERT_TRUE(rig.initAll());
  testing::internal::CaptureStdout();
  const bool finished = RunLenses(rig, PtsLists(kLenses, {0, 33}));
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(finished);
  EXPECT_EQ(rig.filter->timeBaseLens(), 2);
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
    // The release is what is checked: every thread must be waiting in the
    // filter before the ending comes.
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    while (rig.filter->waitingLenses() < kLenses - 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int waited = rig.filter->waitingLenses();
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
    EXPECT_EQ(waited, kLenses - 1) << "the lens threads never waited: their release was not exercised";
    EXPECT_TRUE(released);
    EXPECT_EQ(rig.filter->waitingLenses(), 0);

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

namespace {

// Lens 1's frame times, seconds: frames at irregular times or at another pace
// than the others' 30 fps, until past the others' last frame (59 / 30 s).
struct IrregularCase {
  std::string name;
  AVRational time_base;
  double (*time)(int n);
};

// A fixed jitter of up to `ms` either way, different for every frame.
double Jitter(int n, double ms) { return ms / 1000 * std::sin(n * 2.399963 + 0.5); }

const IrregularCase kIrregularCases[] = {
    {"frames 20 and 46 ms apart in turn", {1, 90000}, [](int n) { return (n / 2) * 0.066 + (n % 2) * 0.020; }},
    {"a clock 1 % fast", {1, 90000}, [](int n) { return n / 30.3; }},
    {"a clock 1 % fast, times in whole milliseconds", {1, 1000}, [](int n) { return n / 30.3; }},
    {"a clock 1 % slow", {1, 90000}, [](int n) { return n / 29.7; }},
    {"jittered by 5 ms", {1, 90000}, [](int n) { return n / 30.0 + Jitter(n, 5); }},
    {"jittered by 12 ms, times in whole milliseconds", {1, 1000}, [](int n) { return n / 30.0 + Jitter(n, 12); }},
    // Every time equally near two frames: the earlier, every time.
    {"half a frame late", {1, 90000}, [](int n) { return (n + 0.5) / 30; }},
};

}  // namespace

// Each set holds, for every lens, the picture nearest the set's time of all
// the lens's pictures (of two about as near, the earlier): a lens whose frames
// come at irregular times or at another pace is not taken frame for frame
// until it is a frame off. The sets keep the group's 60 times.
TEST(FrameSyncFilter, EachLensGivesThePictureNearestTheClocksTime) {
  constexpr int kRigLenses = 3;
  constexpr int kOthers = 60;
  for (const auto& c : kIrregularCases) {
    SCOPED_TRACE(c.name);
    std::vector<StreamSpec> specs(kRigLenses);
    for (auto& spec : specs) spec.time_base = {1, 90000};
    specs[1].time_base = c.time_base;
    specs[1].r_frame_rate = {c.time_base.den, 1};  // no frame rate of its own
    SyncRig rig(specs);
    ASSERT_TRUE(rig.initAll());
    PtsLists pts(kRigLenses);
    for (int n = 0; n < kOthers; ++n) pts[0].push_back(n * 3000);
    pts[2] = pts[0];
    std::vector<double> times;
    for (int n = 0; c.time(n) < (kOthers - 1) / 30.0 + 0.02; ++n) {
      pts[1].push_back(std::llround(c.time(n) * c.time_base.den / c.time_base.num));
      times.push_back(av_q2d(c.time_base) * static_cast<double>(pts[1].back()));
    }
    testing::internal::CaptureStdout();
    const bool finished = RunLenses(rig, pts);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished) << "lens threads still waiting";
    const auto out = OutputFrames(rig);
    std::vector<int64_t> setTimes;
    for (const auto& set : rig.stage->sets) setTimes.push_back(set->frames[0] ? set->frames[0]->pts : -1);
    ASSERT_EQ(setTimes.size(), static_cast<size_t>(kOthers));
    EXPECT_EQ(out[0], Numbers(kOthers));
    EXPECT_EQ(out[2], Numbers(kOthers));
    double largest = 0;
    for (int s = 0; s < kOthers; ++s) {
      const double now = setTimes[s] / 90000.0;
      EXPECT_NEAR(now, s / 30.0, 1e-6);
      size_t nearest = 0;
      for (size_t n = 1; n < times.size(); ++n) {
        if (std::fabs(times[n] - now) < std::fabs(times[nearest] - now) - 0.0015) nearest = n;
      }
      const int taken = out[1][s];
      ASSERT_GE(taken, 0);
      ASSERT_LT(static_cast<size_t>(taken), times.size());
      EXPECT_LE(std::fabs(times[taken] - now), std::fabs(times[nearest] - now) + 0.0015)
          << "set " << s << " took frame " << taken << " at " << times[taken] << " s, frame " << nearest << " at "
          << times[nearest] << " s is nearer " << now << " s";
      largest = std::max(largest, std::fabs(times[taken] - now) * 30);
    }
    std::cout << c.name << ": largest picture-time error " << largest << " frame\n";
  }
}
