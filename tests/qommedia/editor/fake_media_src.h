#pragma once
// A scripted pipe source: what it reports at Start and at Cancel is set by the
// test, and every call is counted.

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "editor/media_src.h"

namespace vlq::test {

class FakeMediaSrc : public MediaSrc {
 public:
  enum class AtStart { kEnd, kWait, kFail };

  explicit FakeMediaSrc(AtStart at_start = AtStart::kEnd, int fail_code = -1)
      : at_start_(at_start), fail_code_(fail_code) {}

  double progress() const override { return progress_value.load(); }
  bool Prepare() override {
    ++prepares;
    return prepare_result;
  }
  void Start(long long) override {
    if (at_start_ == AtStart::kEnd) Report(kMediaSrcEnded, 0LL);
    if (at_start_ == AtStart::kFail) {
      error_code_ = fail_code_;
      Report(kMediaSrcError, nullptr);
    }
    started_.set_value();
  }
  void Cancel() override {
    ++cancels;
    // The source reaches its end just as the cancel arrives and answers both.
    if (end_on_cancel) Report(kMediaSrcEnded, 0LL);
    Report(kMediaSrcCanceled, nullptr);
  }
  void Close() override {
    ++closes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      close_thread = std::this_thread::get_id();
    }
    if (during_close) during_close(*this);
  }

  // Returns once Start has made its report.
  void WaitStarted() { started_future_.wait(); }
  void ReportEnd() { Report(kMediaSrcEnded, 0LL); }
  std::thread::id CloseThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_thread;
  }

  std::atomic<double> progress_value{0.0};
  std::atomic<int> prepares{0};
  std::atomic<int> cancels{0};
  std::atomic<int> closes{0};
  bool prepare_result = true;
  bool end_on_cancel = false;
  // Runs inside Close, as a chain's flush would (set before Start).
  std::function<void(FakeMediaSrc&)> during_close;

 private:
  void Report(MediaSrcState state, const any& data) {
    if (state_callback_) state_callback_(state, data);
  }

  AtStart at_start_;
  int fail_code_;
  std::promise<void> started_;
  std::shared_future<void> started_future_ = started_.get_future().share();
  std::mutex mutex_;
  std::thread::id close_thread;
};

}  // namespace vlq::test
