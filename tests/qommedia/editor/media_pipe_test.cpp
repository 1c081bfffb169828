/*
 * Checks how MediaPipe turns the reports of several sources into one final callback, using fake
 * sources whose answers are scripted. PipeRig adds the sources, and Outcome records which callback
 * ran, with what code and on which thread. A test starts the rig, waits for a callback, releases
 * the pipe and then compares the counts. Release comes before the comparison because sources and
 * callbacks work on the pipe's thread.
 */
#include "editor/media_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "fake_media_src.h"

namespace {

using namespace std::chrono_literals;
using vlq::test::FakeMediaSrc;
using AtStart = FakeMediaSrc::AtStart;

// Which callbacks ran, with what, on which thread.
struct Outcome {
  // Guards the fields below, which the callbacks write while the test thread waits for them.
  std::mutex mutex;
  std::condition_variable changed;
  int ends = 0, cancels = 0, errors = 0;
  int error_code = 0;
  std::thread::id thread;

  // The callbacks keep a pointer to this object, so it must stay alive for as long as the pipe may
  // call them.
  void Install(vlq::MediaPipe& pipe) {
    pipe.on_end_ = [this] { Count(ends); };
    pipe.on_cancel_ = [this] { Count(cancels); };
    pipe.on_error_ = [this](int code) {
      // The error code and the count change under one lock, so a waiter that sees the error also
      // sees its code.
      std::lock_guard<std::mutex> lock(mutex);
      error_code = code;
      ++errors;
      thread = std::this_thread::get_id();
      changed.notify_all();
    };
  }
  // Takes the counter by reference so that the increment happens under the lock, not in the
  // calling lambda.
  void Count(int& which) {
    std::lock_guard<std::mutex> lock(mutex);
    ++which;
    thread = std::this_thread::get_id();
    changed.notify_all();
  }
  bool WaitAny() {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before waiting, so a callback that ran earlier is not missed. Gives
    // false after 10 s without one.
    return changed.wait_for(lock, 10s, [&] { return ends + cancels + errors > 0; });
  }
  int Total() {
    std::lock_guard<std::mutex> lock(mutex);
    return ends + cancels + errors;
  }
};

struct PipeRig {
  std::shared_ptr<vlq::MediaPipe> pipe = std::make_shared<vlq::MediaPipe>();
  std::vector<std::shared_ptr<FakeMediaSrc>> sources;
  Outcome outcome;

  explicit PipeRig(const std::vector<AtStart>& plan, int fail_code = -1) {
    // Sources are added in the order of the plan, so sources[i] is also the pipe's source i.
    for (AtStart at : plan) {
      sources.push_back(std::make_shared<FakeMediaSrc>(at, fail_code));
      pipe->AddMediaSrc(sources.back());
    }
    outcome.Install(*pipe);
  }
  void Start() {
    ASSERT_TRUE(pipe->Prepare());
    pipe->Run();
  }
  // Release must return even when the run went wrong.
  void ReleaseInTime() {
    auto released = std::async(std::launch::async, [this] { pipe->Release(); });
    ASSERT_EQ(released.wait_for(20s), std::future_status::ready) << "Release blocked";
  }
  void ExpectEachClosedOnce() {
    for (size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(sources[i]->closes.load(), 1) << "source " << i;
  }
};

TEST(MediaPipe, AllSourcesEndedCallsOnEndOnceOnThePipeThread) {
  PipeRig rig(std::vector<AtStart>(6, AtStart::kEnd));
  rig.Start();
  ASSERT_TRUE(rig.outcome.WaitAny());
  EXPECT_EQ(rig.pipe->state(), vlq::MediaPipe::kMediaPipeEnded);
  // A cancel after the end reaches no closed source.
  rig.pipe->Cancel();
  rig.ReleaseInTime();
  EXPECT_EQ(rig.outcome.ends, 1);
  EXPECT_EQ(rig.outcome.Total(), 1);
  EXPECT_NE(rig.outcome.thread, std::this_thread::get_id());
  for (auto& src : rig.sources) {
    // Sources are closed on the same thread that runs the final callback.
    EXPECT_EQ(src->CloseThread(), rig.outcome.thread);
    EXPECT_EQ(src->cancels.load(), 0);
  }
  rig.ExpectEachClosedOnce();
  EXPECT_EQ(rig.pipe->state(), vlq::MediaPipe::kMediaPipeReleased);
}

TEST(MediaPipe, CancelAfterSomeEndsCallsOnCancel) {
  PipeRig rig({AtStart::kEnd, AtStart::kEnd, AtStart::kEnd, AtStart::kWait, AtStart::kWait, AtStart::kWait});
  rig.Start();
  // The first three report their end inside Start, before WaitStarted returns, so the cancel
  // arrives when 3 of 6 ends have been reported.
  for (int i = 0; i < 3; ++i) rig.sources[i]->WaitStarted();
  rig.pipe->Cancel();
  rig.pipe->Cancel();  // a second request while cancelling changes nothing
  ASSERT_TRUE(rig.outcome.WaitAny());
  rig.ReleaseInTime();
  EXPECT_EQ(rig.outcome.cancels, 1);
  EXPECT_EQ(rig.outcome.Total(), 1);
  rig.ExpectEachClosedOnce();
}

TEST(MediaPipe, FailingSourceGivesItsOwnCodeToOnError) {
  // Source 2 fails with 3; the other sources hold -1, and any of them may
  // complete the cancel.
  PipeRig rig({AtStart::kWait, AtStart::kWait, AtStart::kFail, AtStart::kWait, AtStart::kWait, AtStart::kWait}, 3);
  rig.Start();
  ASSERT_TRUE(rig.outcome.WaitAny());
  rig.ReleaseInTime();
  EXPECT_EQ(rig.outcome.errors, 1);
  EXPECT_EQ(rig.outcome.error_code, 3);
  EXPECT_EQ(rig.outcome.Total(), 1);
  // The failure must cancel the whole group, including the source that failed. The exact number of
  // cancel calls is left open.
  for (auto& src : rig.sources) EXPECT_GE(src->cancels.load(), 1);
  rig.ExpectEachClosedOnce();
}

TEST(MediaPipe, CancelCrossingTheLastEndSettlesOnce) {
  // Five sources have reported their end; the last one reaches its end as the
  // cancel arrives and answers the cancel too, so both sets fill up.
  PipeRig rig({AtStart::kEnd, AtStart::kEnd, AtStart::kEnd, AtStart::kEnd, AtStart::kEnd, AtStart::kWait});
  // Set before Start, since Cancel reads it while the pipe is running.
  rig.sources[5]->end_on_cancel = true;
  rig.Start();
  for (int i = 0; i < 5; ++i) rig.sources[i]->WaitStarted();
  rig.pipe->Cancel();
  ASSERT_TRUE(rig.outcome.WaitAny());
  rig.ReleaseInTime();
  EXPECT_EQ(rig.outcome.Total(), 1);
  // The last source reports its end before it answers the cancel, so the sixth end completes first
  // and decides the outcome.
  EXPECT_EQ(rig.outcome.ends, 1);
  rig.ExpectEachClosedOnce();
}

TEST(MediaPipe, CancelWhileTheEndedSourcesAreClosedStopsTheirFlushAndIsReported) {
  // Closing flushes what a source's chain still holds; the cancel must reach
  // the source then, not wait behind the close on the pipe's thread.
  PipeRig rig(std::vector<AtStart>(2, AtStart::kEnd));
  std::promise<void> closing;
  std::atomic<bool> heard{false};
  // Runs inside Close. It announces that closing has begun, then polls for a cancel for up to 2000
  // x 5 ms = 10 s. If the cancel had to queue behind this Close, the loop would run out and heard
  // would stay false.
  rig.sources[0]->during_close = [&](FakeMediaSrc& src) {
    closing.set_value();
    for (int i = 0; i < 2000 && src.cancels == 0; ++i) std::this_thread::sleep_for(5ms);
    heard = src.cancels > 0;
  };
  rig.Start();
  closing.get_future().wait();
  rig.pipe->Cancel();
  ASSERT_TRUE(rig.outcome.WaitAny());
  rig.ReleaseInTime();
  EXPECT_TRUE(heard);
  // Both sources had already ended, yet a cancel during their closing still decides the result.
  EXPECT_EQ(rig.outcome.cancels, 1);
  EXPECT_EQ(rig.outcome.Total(), 1);
  rig.ExpectEachClosedOnce();
}

TEST(MediaPipe, ProgressIsTheSmallestOfItsSources) {
  vlq::MediaPipe empty;
  // Without sources there is no smallest value, and the pipe answers 0.
  EXPECT_EQ(empty.progress(), 0.0);

  PipeRig rig({AtStart::kWait, AtStart::kWait, AtStart::kWait});
  const double values[] = {0.5, 0.2, 0.9};
  for (int i = 0; i < 3; ++i) rig.sources[i]->progress_value = values[i];
  EXPECT_EQ(rig.pipe->progress(), 0.2);
}

TEST(MediaPipe, PrepareStopsAtTheFirstFailure) {
  PipeRig rig({AtStart::kWait, AtStart::kWait, AtStart::kWait});
  rig.sources[1]->prepare_result = false;
  EXPECT_FALSE(rig.pipe->Prepare());
  // Sources are prepared in the order they were added: the first is done, the second fails and the
  // third is not touched.
  EXPECT_EQ(rig.sources[0]->prepares.load(), 1);
  EXPECT_EQ(rig.sources[2]->prepares.load(), 0);
  EXPECT_EQ(rig.sources[1]->index(), 1);
}

TEST(MediaPipe, ReleaseOfANeverRunPipeReturnsAtOnce) {
  PipeRig rig({AtStart::kWait});
  rig.ReleaseInTime();
  EXPECT_EQ(rig.pipe->state(), vlq::MediaPipe::kMediaPipeReleased);
  // Sources that were never started are not closed by Release.
  EXPECT_EQ(rig.sources[0]->closes.load(), 0);
}

TEST(MediaPipeDeathTest, DestroyingAStartedPipeEndsTheProcess) {
  // In this style the child runs the test program anew instead of forking in the middle of it,
  // which suits a test that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The check's lines go to standard output; send them where gtest reads.
        dup2(2, 1);
        auto pipe = std::make_shared<vlq::MediaPipe>();
        pipe->Prepare();
        pipe->Run();
        std::this_thread::sleep_for(50ms);
        pipe.reset();
      },
      testing::ExitedWithCode(1),
      "Check failed \\(state_ == kMediaPipeReleased \\|\\| state_ == kMediaPipeUnknown\\).*You must call "
      "Release before ~MediaPipe if you have called Start\\.");
}

}  // namespace
