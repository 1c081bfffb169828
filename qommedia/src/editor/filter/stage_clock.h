#pragma once
// What one stage of a pipe spends per item: wall and CPU time of its own
// thread while it works, and how long it waited for input and for room in the
// queue behind it. Logged at VERBOSE when the stage closes, for finding the
// stage that sets a pipe's frame rate.

#include <time.h>

#include <cstdint>
#include <string>

#include "llog.h"

namespace vlq {

class StageClock {
 public:
  static int64_t WallNs() { return Now(CLOCK_MONOTONIC); }
  static int64_t ThreadCpuNs() { return Now(CLOCK_THREAD_CPUTIME_ID); }

  // Time this thread spent waiting for room in a bounded queue; a stage that
  // hands items into a queue subtracts it from its own work.
  static int64_t& WaitedForRoomNs() {
    static thread_local int64_t waited = 0;
    return waited;
  }

  // Brackets one item's work on the calling thread.
  class Section {
   public:
    explicit Section(StageClock& clock)
        : clock_(clock), wall_(WallNs()), cpu_(ThreadCpuNs()), room_(WaitedForRoomNs()) {}
    ~Section() {
      const int64_t room = WaitedForRoomNs() - room_;
      clock_.work_ns_ += WallNs() - wall_ - room;
      clock_.cpu_ns_ += ThreadCpuNs() - cpu_;
      clock_.room_ns_ += room;
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    StageClock& clock_;
    int64_t wall_, cpu_, room_;
  };

  void AddItem() { ++items_; }
  void AddWaitForInput(int64_t ns) { input_ns_ += ns; }

  void Report(const std::string& name) const {
    if (items_ == 0) return;
    const double n = static_cast<double>(items_);
    LLOG(VERBOSE) << "stage " << name << ": " << items_ << " items, per item " << Ms(work_ns_) / n
                  << " ms working (own thread CPU " << Ms(cpu_ns_) / n << " ms), waited " << Ms(input_ns_) / n
                  << " ms for input and " << Ms(room_ns_) / n << " ms for room";
  }

 private:
  static int64_t Now(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  static double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

  int64_t items_ = 0;
  int64_t work_ns_ = 0;
  int64_t cpu_ns_ = 0;
  int64_t input_ns_ = 0;
  int64_t room_ns_ = 0;
};

}  // namespace vlq
