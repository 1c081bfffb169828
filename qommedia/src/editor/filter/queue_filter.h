#pragma once
// Hands items to the next stage on a worker thread of its own, through a
// bounded first-in first-out queue, so the stages on either side overlap.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

#include "editor/filter/media_filter.h"
#include "editor/filter/stage_clock.h"
#include "llog.h"

namespace vlq {

static const char* const kQueueFilterMaxSize = "queue_size";

template <typename T>
class QueueFilter : public MediaFilter<T, T> {
 public:
  ~QueueFilter() override {
    // Torn down without Close (a failed Prepare): stop the worker, pass nothing on.
    if (worker_.joinable()) {
      failed_ = true;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        exit_ = true;
      }
      not_empty_.notify_all();
      not_full_.notify_all();
      worker_.join();
    }
  }

  bool Init(MediaContext* ctx) override {
    LLOG_CHECK(this->next_filter_ != nullptr);
    if (!this->next_filter_->Init(ctx)) return false;
    exit_ = false;
    failed_ = false;
    worker_ = std::thread(&QueueFilter::UnqueueBuffer, this, ctx);
    return true;
  }

  // Waits while the queue is full; false once the next stage has refused an
  // item or the queue is closing.
  bool Filter(MediaContext* ctx, const T& item) override {
    if (failed_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (max_size_ > 0 && static_cast<int>(queue_.size()) >= max_size_) {
      const int64_t start = StageClock::WallNs();
      not_full_.wait(lock, [&] { return exit_ || failed_ || static_cast<int>(queue_.size()) < max_size_; });
      StageClock::WaitedForRoomNs() += StageClock::WallNs() - start;
    }
    if (exit_ || failed_) return false;
    queue_.push_back(item);
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Passes on what is queued (unless cancelled), then closes the next stage;
  // a second Close does nothing.
  void Close(MediaContext* ctx) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (exit_) return;
      exit_ = true;
    }
    not_empty_.notify_all();
    // Producers waiting for room get false.
    not_full_.notify_all();
    if (worker_.joinable()) worker_.join();
    LLOG(VERBOSE) << "QueueFilter Close.";
    if (!name_.empty()) clock_.Report(name_);
    this->next_filter_->Close(ctx);
  }

  void UnqueueBuffer(MediaContext* ctx) {
    // Named for per-thread profiles; threads the stage starts inherit it.
    if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      const int64_t idle = StageClock::WallNs();
      not_empty_.wait(lock, [&] { return exit_ || !queue_.empty(); });
      clock_.AddWaitForInput(StageClock::WallNs() - idle);
      if (exit_) break;
      T item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      not_full_.notify_one();
      // After a cancel nothing more goes down the chain.
      if (ctx->cancel) continue;
      StageClock::Section section(clock_);
      clock_.AddItem();
      if (!this->next_filter_->Filter(ctx, item)) {
        failed_ = true;
        not_full_.notify_all();
      }
    }
    // The failed flag comes first: the destructor sets it and the context may be gone.
    if (!failed_ && !ctx->cancel) {
      LLOG(VERBOSE) << "QueueFilter flush buffer.";
      while (!failed_) {
        T item;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (queue_.empty()) break;
          item = queue_.front();
          queue_.pop_front();
        }
        StageClock::Section section(clock_);
        clock_.AddItem();
        if (!this->next_filter_->Filter(ctx, item)) failed_ = true;
      }
    }
    LLOG(VERBOSE) << "QueueFilter exit thread.";
  }

  // Filter waits while the queue holds this many items; 0 or less: no bound.
  // Set before Init.
  int max_size_ = 10;
  // The stage behind the queue, for its thread's name and the VERBOSE line
  // with its time per item at Close; empty: neither. Set before Init.
  std::string name_;

 private:
  bool exit_ = false;  // guarded by mutex_
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::thread worker_;
  std::deque<T> queue_;
  StageClock clock_;  // the worker's alone until it is joined
};

}  // namespace vlq
