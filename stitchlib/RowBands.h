#pragma once
// Splits rows [0, rows) into `bands` bands of rows / bands rows each (the last
// band takes the rest) and runs work(begin, end) for each band on its own
// thread, started and joined in band order. Threads already started are
// joined before a failure to start one is rethrown; an exception thrown by
// `work` is rethrown on the caller's thread once all bands are joined.

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vlq {

// Keeps the first exception thrown by work run on several threads, so that
// it can be rethrown on the thread that joins them.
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

template <typename Work>
void runRowBands(int rows, int bands, Work work) {
  const int step = rows / bands;
  std::vector<std::thread> threads;
  threads.reserve(bands);
  FirstException failure;
  try {
    for (int k = 0; k < bands; ++k) {
      const int begin = k * step;
      const int end = (k == bands - 1) ? rows : (k + 1) * step;
      threads.emplace_back([&work, &failure, begin, end] { failure.run([&] { work(begin, end); }); });
    }
  } catch (...) {
    for (std::thread& t : threads) t.join();
    throw;
  }
  for (std::thread& t : threads) t.join();
  failure.rethrow();
}

}  // namespace vlq
