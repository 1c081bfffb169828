#pragma once
// Runs one media pipe to its end while printing the job's progress on standard
// output and listening for "cancel" on standard input.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace vlq {
class MediaPipe;
}

namespace vlq::halvo {

// What the progress loop waits with between its lines and reads the timeout
// from: the steady clock unless a test steps one of its own.
struct ProgressClock {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// `index` units of a job of `count` units are done before this pipe; a
// `timeout` in seconds below 1 means none. 0 when the pipe ended or was
// cancelled, -1 when it failed; `cancelled` (optional) tells whether a 0 came
// from a cancel (the word or the timeout). A cancel the job already holds
// (CancelLatch) stops the pipe at once. No pipe callback runs on this call's
// state after it returns.
int32_t RunPipe(std::shared_ptr<vlq::MediaPipe>& pipe, int32_t index, float count, int32_t timeout,
                bool* cancelled = nullptr, const ProgressClock* clock = nullptr);

// While it lives, prints the progress of unit `index` of `count` as nearly
// done: once right away and then every half second, so that the host keeps
// hearing from a job that waits between two pipes. "progress 1" is the job's
// own last line, never this one's.
class ProgressTicker {
 public:
  ProgressTicker(int32_t index, float count);
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state;
  std::thread thread;
};

}  // namespace vlq::halvo
