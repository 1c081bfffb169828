#include "RunPipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MessageReceiver.h"
#include "editor/media_pipe.h"
#include "fake_media_src.h"
#include "llog.h"

namespace {

using namespace std::chrono_literals;
using vlq::test::FakeMediaSrc;
using AtStart = FakeMediaSrc::AtStart;

// Standard input becomes a pipe the test writes to. It is never given back:
// the process-wide listener may be reading it, and a closed pipe only ever
// answers end of input.
class StdinFeed {
 public:
  StdinFeed() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    write_fd_ = fds[1];
  }
  ~StdinFeed() { Close(); }
  void Write(const std::string& text) {
    ASSERT_EQ(write(write_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Close() {
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
  }
  // Waits (bounded) until the listener has taken everything written.
  static void WaitDrained() {
    for (int i = 0; i < 200; ++i) {
      int pending = 0;
      if (ioctl(STDIN_FILENO, FIONREAD, &pending) != 0 || pending == 0) break;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  int write_fd_ = -1;
};

// Before any listener starts, standard input is an empty, closed pipe.
class ClosedStdin : public testing::Environment {
 public:
  void SetUp() override { StdinFeed().Close(); }
};
const auto* const kClosedStdin = testing::AddGlobalTestEnvironment(new ClosedStdin);

// A clock for RunPipe's progress loop that moves only when the test lets it:
// each of the loop's half-second waits returns when the test grants a tick,
// and moves the time by that half second. Once released, every wait returns
// at once, so a run that has ended can finish.
class StepClock {
 public:
  vlq::halvo::ProgressClock clock() {
    return {[this](std::chrono::milliseconds span) { Sleep(span); }, [this] { return Now(); }};
  }
  // Waits until the loop is in its n-th wait: the ticks before it are done.
  void AwaitWait(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waits_ >= n; });
  }
  void Grant(int ticks) {
    std::lock_guard<std::mutex> lock(mutex_);
    granted_ += ticks;
    changed_.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void Sleep(std::chrono::milliseconds span) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waits_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return granted_ > 0 || released_; });
    if (granted_ > 0) --granted_;
    now_ += span;
  }
  std::chrono::steady_clock::time_point Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
  int granted_ = 0;
  bool released_ = false;
  std::chrono::steady_clock::time_point now_{};
};

struct RunOutcome {
  int32_t result = 99;
  bool cancelled = false;
  std::string out;
};

// RunPipe on a pipe of the given sources, with a watchdog that cancels a run
// that never finishes (and fails the test).
RunOutcome RunWith(std::shared_ptr<vlq::MediaPipe> pipe, int32_t index, float count, int32_t timeout,
            const std::function<void()>& during = nullptr, StepClock* clock = nullptr) {
  RunOutcome run;
  EXPECT_TRUE(pipe->Prepare());
  testing::internal::CaptureStdout();
  const vlq::halvo::ProgressClock stepped = clock ? clock->clock() : vlq::halvo::ProgressClock{};
  auto done = std::async(std::launch::async, [&] {
    return vlq::halvo::RunPipe(pipe, index, count, timeout, &run.cancelled, clock ? &stepped : nullptr);
  });
  if (during) during();
  if (done.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "RunPipe did not return";
    pipe->Cancel();
  }
  run.result = done.get();
  run.out = testing::internal::GetCapturedStdout();
  pipe->Release();
  return run;
}

std::shared_ptr<vlq::MediaPipe> PipeOf(const std::vector<std::shared_ptr<FakeMediaSrc>>& sources) {
  auto pipe = std::make_shared<vlq::MediaPipe>();
  for (auto& src : sources) pipe->AddMediaSrc(src);
  return pipe;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(RunPipe, ProgressLinesAreWholeAndScaledToTheJob) {
  struct Case {
    double progress;
    const char* line;
  // A running pipe stays just below the end of its share, even when its
  // sources say they are past the end: 1 is the job's own last line.
  } cases[] = {{0.5, "progress 0.5"}, {1.0, "progress 0.666333"}, {1.7, "progress 0.666333"}};
  for (const auto& c : cases) {
    auto src = std::make_shared<FakeMediaSrc>(AtStart::kWait);
    src->progress_value = c.progress;
    std::atomic<bool> logging{true};
    // Log lines of another thread must not land inside a progress line.
    std::thread noise([&] {
      while (logging) {
        LLOG(INFO) << "noise from another thread";
        std::this_thread::sleep_for(50us);
      }
    });
    StepClock clock;
    RunOutcome run = RunWith(
        PipeOf({src}), 1, 3, -1,
        [&] {
          clock.Grant(2);  // two lines of the loop after RunPipe's first
          clock.AwaitWait(3);
          src->ReportEnd();
          clock.Release();
        },
        &clock);
    logging = false;
    noise.join();
    EXPECT_EQ(run.result, 0);
    EXPECT_FALSE(run.cancelled);
    const auto lines = LinesWith(run.out, "progress");
    EXPECT_GE(lines.size(), 3u) << run.out.substr(0, 2000);
    for (const auto& line : lines) EXPECT_EQ(line, c.line);
    EXPECT_EQ(LinesWith(run.out, "pipe run over...").size(), 1u);
  }
}

// A merge step may end within a millisecond: its share still shows once,
// before the pipe's end, so the host sees every step in order.
TEST(RunPipe, APipeThatEndsAtOnceStillPrintsItsShareFirst) {
  auto src = std::make_shared<FakeMediaSrc>(AtStart::kEnd);
  RunOutcome run = RunWith(PipeOf({src}), 2, 3, -1);
  EXPECT_EQ(run.result, 0);
  const auto progress = run.out.find("progress 0.666667\n");
  const auto over = run.out.find("pipe run over...");
  ASSERT_NE(progress, std::string::npos) << run.out;
  ASSERT_NE(over, std::string::npos) << run.out;
  EXPECT_LT(progress, over) << run.out;
}

TEST(RunPipe, TimeoutCancelsAfterItsTimeAndNegativeNever) {
  auto waiting = std::make_shared<FakeMediaSrc>(AtStart::kWait);
  StepClock clock;
  int cancelsAt1500 = -1;
  RunOutcome timed = RunWith(
      PipeOf({waiting}), 0, 1, 2,
      [&] {
        clock.Grant(3);  // 1500 ms: not yet
        clock.AwaitWait(4);
        cancelsAt1500 = waiting->cancels.load();
        clock.Release();  // 2000 ms and on
      },
      &clock);
  EXPECT_EQ(cancelsAt1500, 0);
  EXPECT_EQ(timed.result, 0);
  EXPECT_TRUE(timed.cancelled);
  EXPECT_EQ(LinesWith(timed.out, "pipe run canceled...").size(), 1u);
  // Four half-second steps pass before 2000 ms are reached: RunPipe's first
  // line and four of the loop's come before the time runs out.
  EXPECT_GE(LinesWith(timed.out, "progress ").size(), 4u);
  const auto timeUp = timed.out.find("pipe run timed out after 2000 ms");
  ASSERT_NE(timeUp, std::string::npos) << timed.out;
  EXPECT_EQ(LinesWith(timed.out.substr(0, timeUp), "progress ").size(), 5u) << timed.out;

  auto ending = std::make_shared<FakeMediaSrc>(AtStart::kWait);
  StepClock untimedClock;
  RunOutcome untimed = RunWith(
      PipeOf({ending}), 0, 1, -1,
      [&] {
        untimedClock.Grant(10);  // 5 s
        untimedClock.AwaitWait(11);
        ending->ReportEnd();
        untimedClock.Release();
      },
      &untimedClock);
  EXPECT_EQ(untimed.result, 0);
  EXPECT_FALSE(untimed.cancelled);
  EXPECT_EQ(ending->cancels.load(), 0);
  EXPECT_EQ(untimed.out.find("timed out"), std::string::npos) << untimed.out;
}

TEST(RunPipe, FailureReturnsMinusOne) {
  auto failing = std::make_shared<FakeMediaSrc>(AtStart::kFail, 2);
  auto other = std::make_shared<FakeMediaSrc>(AtStart::kWait);
  RunOutcome run = RunWith(PipeOf({other, failing}), 0, 1, -1);
  EXPECT_EQ(run.result, -1);
  EXPECT_FALSE(run.cancelled);
  EXPECT_EQ(LinesWith(run.out, "pipe run error...").size(), 1u);
}

TEST(RunPipe, CancelOnStandardInputCancelsThePipe) {
  StdinFeed feed;
  auto src = std::make_shared<FakeMediaSrc>(AtStart::kWait);
  RunOutcome run = RunWith(PipeOf({src}), 0, 1, -1, [&] {
    while (!MessageReceiver::receiving()) std::this_thread::sleep_for(5ms);
    feed.Write("please cancel now\n");
  });
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.cancelled);
  EXPECT_EQ(LinesWith(run.out, "pipe run canceled...").size(), 1u);
}

TEST(RunPipe, CancelDuringASecondRunReachesTheSecondPipe) {
  StdinFeed feed;
  // The first run's listener is left waiting on standard input when it ends.
  auto first = std::make_shared<FakeMediaSrc>(AtStart::kEnd);
  RunOutcome one = RunWith(PipeOf({first}), 0, 2, -1);
  EXPECT_FALSE(one.cancelled);

  auto second = std::make_shared<FakeMediaSrc>(AtStart::kWait);
  RunOutcome two = RunWith(PipeOf({second}), 1, 2, -1, [&] {
    while (!MessageReceiver::receiving()) std::this_thread::sleep_for(5ms);
    feed.Write("cancel\n");
  });
  EXPECT_EQ(two.result, 0);
  EXPECT_TRUE(two.cancelled);
}

TEST(MessageReceiver, OnlyTheExactWordCancels) {
  StdinFeed feed;
  std::atomic<int> cancels{0};
  auto receiver = std::make_shared<MessageReceiver>([&](MessageReceiver::MessageType type) {
    if (type == MessageReceiver::kMessageCancel) ++cancels;
  });
  receiver->startReceiving();
  // A word is cut after 1023 characters; its rest is the next word.
  feed.Write("Cancel cancelled stop foo cancel bar\n" + std::string(1023, 'x') + "cancel\n");
  for (int i = 0; i < 1000 && cancels < 2; ++i) std::this_thread::sleep_for(10ms);
  StdinFeed::WaitDrained();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cancels.load(), 2);
}

TEST(MessageReceiver, ClosedInputNeverCancelsAndAStoppedReceiverHearsNothing) {
  StdinFeed feed;
  std::atomic<int> cancels{0};
  auto counting = [&](MessageReceiver::MessageType) { ++cancels; };
  auto receiver = std::make_shared<MessageReceiver>(counting);
  receiver->startReceiving();
  feed.Close();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(cancels.load(), 0);

  receiver.reset();
  MessageReceiver::dispatchWord("cancel");
  EXPECT_EQ(cancels.load(), 0);
  EXPECT_FALSE(MessageReceiver::receiving());
}

}  // namespace
