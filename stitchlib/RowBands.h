#pragma once
// Row-parallel loops on the process's shared workers (sharedWorkers()): a map
// or a frame hands its rows to threads already running instead of starting
// threads of its own, which costs more than many a small band. The calling
// thread works too, so a call made from inside such a loop (a band of a lens
// of a seam) runs even when every worker is busy. An exception thrown by
// `work` is rethrown on the caller's thread once every band has finished.

#include <algorithm>
#include <atomic>
#include <thread>

#include "WorkerPool.h"

namespace vlq {

// Splits rows [0, rows) into `bands` bands of rows / bands rows each (the last
// band takes the rest) and runs work(begin, end) for each band.
template <typename Work>
void runRowBands(int rows, int bands, Work work) {
  if (bands <= 0) return;
  const int step = rows / bands;
  sharedWorkers().run(bands, [&](int k) {
    const int begin = k * step;
    const int end = (k == bands - 1) ? rows : (k + 1) * step;
    work(begin, end);
  });
}

// Runs work(begin, end) over rows [0, rows) in chunks of `chunk` rows handed
// out one at a time to up to `threads` workers (0: one per core), the calling
// thread being one of them: rows of uneven cost keep every core busy. Which
// worker runs a chunk varies from run to run, so work must not depend on it.
// An exception thrown by `work` stops the handing out of chunks.
template <typename Work>
void runRowChunks(int rows, int chunk, Work work, int threads = 0) {
  if (rows <= 0) return;
  chunk = std::max(chunk, 1);
  const int chunks = (rows + chunk - 1) / chunk;
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  threads = std::clamp(threads, 1, chunks);
  std::atomic<int> next{0};
  sharedWorkers().run(threads, [&](int) {
    try {
      for (int k = next.fetch_add(1); k < chunks; k = next.fetch_add(1)) {
        work(k * chunk, std::min(rows, (k + 1) * chunk));
      }
    } catch (...) {
      next = chunks;
      throw;
    }
  });
}

// Workers for a job of `pixels` output pixels: one per core, but none beyond
// the first for every `perThread` pixels, since handing a strip to another
// thread costs more than remapping a small one.
inline int workersFor(size_t pixels, size_t perThread = 65536) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp<size_t>(pixels / perThread, 1, cores));
}

}  // namespace vlq
