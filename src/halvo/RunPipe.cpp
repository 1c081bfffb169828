#include "RunPipe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "CancelLatch.h"
#include "MessageReceiver.h"
#include "editor/media_pipe.h"
#include "llog.h"

namespace vlq::halvo {

namespace {

// Shared with the pipe's callbacks, so a late callback never touches a
// finished call's stack.
struct RunState {
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<bool> done{false};
  int32_t result = 0;
  bool cancelled = false;

  void finish() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    finished.notify_all();
  }
};

void writeProgress(double value) {
  std::ostringstream line;
  line << "progress " << value << "\n";
  const std::string text = line.str();
  // One write, so another thread's log line cannot land inside it.
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// A unit still running counts as this much done at most: its sources may
// have been read to the end while the encoder or the join still works, and
// a 1 is said once, when the job's file is complete.
constexpr double kUnfinished = 0.999;

double unitProgress(double done, int32_t index, float count) {
  return std::min(1.0, std::min(kUnfinished, done) / count + index * (1.0 / count));
}

// The share of the whole job done: `index` units before this pipe, the
// pipe's own progress as one more.
double jobProgress(const vlq::MediaPipe& pipe, int32_t index, float count) {
  return unitProgress(pipe.progress(), index, count);
}

// Every half second after RunPipe's first line until the pipe has finished.
void progressLoop(std::shared_ptr<vlq::MediaPipe> pipe, int32_t index, float count, int32_t timeout,
                  std::shared_ptr<RunState> state, ProgressClock clock) {
  const auto start = clock.now();
  bool timedOut = false;
  for (;;) {
    clock.sleep(std::chrono::milliseconds(500));
    if (state->done) break;
    writeProgress(jobProgress(*pipe, index, count));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    if (timeout >= 1 && elapsed >= static_cast<int64_t>(timeout) * 1000) {
      // Once, from this thread: the log shows after which progress line the time ran out.
      if (!timedOut) LLOG(INFO) << "pipe run timed out after " << elapsed << " ms";
      timedOut = true;
      pipe->Cancel();
    }
  }
}

}  // namespace

int32_t RunPipe(std::shared_ptr<vlq::MediaPipe>& pipe, int32_t index, float count, int32_t timeout,
                bool* cancelled, const ProgressClock* clock) {
  const ProgressClock steady{[](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); },
                             [] { return std::chrono::steady_clock::now(); }};
  auto state = std::make_shared<RunState>();
  std::weak_ptr<vlq::MediaPipe> weakPipe = pipe;
  pipe->on_cancel_ = [state] {
    LLOG(INFO) << "pipe run canceled...";
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->cancelled = true;
    }
    state->finish();
  };
  pipe->on_end_ = [state] {
    LLOG(INFO) << "pipe run over...";
    state->finish();
  };
  pipe->on_error_ = [state, weakPipe](int) {
    LLOG(INFO) << "pipe run error...";
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->result = -1;
    }
    if (auto p = weakPipe.lock()) p->Cancel();
    state->finish();
  };
  // The first line comes before the pipe starts: a step that ends within a
  // millisecond still shows the host where the job stands, in order.
  writeProgress(jobProgress(*pipe, index, count));
  pipe->Run();
  // Started after Run, so a timeout's cancel always finds the pipe's dispatcher.
  std::thread progress(progressLoop, pipe, index, count, timeout, state, clock ? *clock : steady);

  // A cancel held from before this pipe ran stops it at once; the word that
  // comes while it runs is held for the job's later steps too.
  auto watch = std::make_unique<CancelLatch::Watch>([weakPipe] {
    if (auto p = weakPipe.lock()) p->Cancel();
  });
  auto receiver = std::make_shared<MessageReceiver>([](MessageReceiver::MessageType type) {
    if (type == MessageReceiver::kMessageCancel) CancelLatch::request();
  });
  receiver->startReceiving();

  int32_t result;
  bool wasCancelled;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->finished.wait(lock, [&] { return state->done.load(); });
    result = state->result;
    wasCancelled = state->cancelled;
  }
  progress.join();
  receiver.reset();
  watch.reset();
  if (cancelled) *cancelled = wasCancelled;
  return result;
}

struct ProgressTicker::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

ProgressTicker::ProgressTicker(int32_t index, float count) : state(std::make_shared<State>()) {
  const double value = unitProgress(1.0, index, count);
  writeProgress(value);
  thread = std::thread([state = state, value] {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->wake.wait_for(lock, std::chrono::milliseconds(500), [&] { return state->stop; })) {
      writeProgress(value);
    }
  });
}

ProgressTicker::~ProgressTicker() {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stop = true;
  }
  state->wake.notify_all();
  thread.join();
}

}  // namespace vlq::halvo
