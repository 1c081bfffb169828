#pragma once
// Keeps the first exception thrown by work run on several threads, so that
// it can be rethrown on the thread that waits for them.

#include <exception>
#include <mutex>

namespace vlq {

class FirstException {
 public:
  template <typename Work>
  void run(Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!first) first = std::current_exception();
    }
  }
  void rethrow() {
    if (first) std::rethrow_exception(first);
  }

 private:
  std::mutex mutex;
  std::exception_ptr first;
};

}  // namespace vlq
