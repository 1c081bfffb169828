#pragma once
// Splits rows [0, rows) into `bands` bands of rows / bands rows each (the last
// band takes the rest) and runs work(begin, end) for each band on its own
// thread, started and joined in band order. Threads already started are
// joined before a failure to start one is rethrown; an exception thrown by
// `work` is rethrown on the caller's thread once all bands are joined.

#include <algorithm>
#include <atomic>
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

// Runs work(begin, end) over rows [0, rows) in chunks of `chunk` rows handed
// out one at a time to up to `threads` workers (0: one per core), the calling
// thread being one of them: rows of uneven cost keep every core busy. Which
// worker runs a chunk varies from run to run, so work must not depend on it.
// Threads already started are joined before a failure to start one is
// rethrown; an exception thrown by `work` stops the handing out of chunks and
// is rethrown on the caller's thread once every worker is joined.
template <typename Work>
void runRowChunks(int rows, int chunk, Work work, int threads = 0) {
  if (rows <= 0) return;
  chunk = std::max(chunk, 1);
  const int chunks = (rows + chunk - 1) / chunk;
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  threads = std::clamp(threads, 1, chunks);
  std::atomic<int> next{0};
  FirstException failure;
  auto worker = [&] {
    failure.run([&] {
      try {
        for (int k = next.fetch_add(1); k < chunks; k = next.fetch_add(1)) {
          work(k * chunk, std::min(rows, (k + 1) * chunk));
        }
      } catch (...) {
        next = chunks;
        throw;
      }
    });
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    for (int t = 1; t < threads; ++t) helpers.emplace_back(worker);
  } catch (...) {
    next = chunks;
    for (std::thread& t : helpers) t.join();
    throw;
  }
  worker();
  for (std::thread& t : helpers) t.join();
  failure.rethrow();
}

// Workers for a job of `pixels` output pixels: one per core, but none beyond
// the first for every `perThread` pixels, since starting a thread costs more
// than remapping a small strip.
inline int workersFor(size_t pixels, size_t perThread = 65536) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp<size_t>(pixels / perThread, 1, cores));
}

}  // namespace vlq
