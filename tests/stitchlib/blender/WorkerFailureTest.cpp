// An exception on a worker thread (an allocation failure in a lens or a row
// band) reaches the caller once every thread is joined, instead of ending
// the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "RowBands.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "WorkerPool.h"

namespace {

// Six lenses on `runner`, the third failing: the failure reaches the caller
// once the other five finished.
template <typename Runner>
void expectLensFailureAfterTheOthers(const Runner& runner) {
  std::atomic<int> finished{0};
  EXPECT_THROW(runner(6,
                      [&](int lens) {
                        if (lens == 2) throw std::bad_alloc();
                        ++finished;
                      }),
               std::bad_alloc);
  EXPECT_EQ(finished.load(), 5);
}

TEST(WorkerFailure, ReachesTheCallerAfterEveryThreadFinished) {
  expectLensFailureAfterTheOthers(
      [](int count, const auto& body) { vlq::runPerIndex(count, body); });

  std::atomic<int> finished{0};
  EXPECT_THROW(vlq::runRowBands(60, 6,
                                [&](int begin, int) {
                                  if (begin >= 30) throw std::runtime_error("band");
                                  ++finished;
                                }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 3);

  int rows = 0;
  EXPECT_NO_THROW(vlq::runRowBands(60, 6, [&](int begin, int end) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    rows += end - begin;
  }));
  EXPECT_EQ(rows, 60);
}

// Loops nested three deep on the shared workers (seams, their lenses, rows),
// more tasks at each level than there are workers: every row is done once.
TEST(WorkerFailure, NestedLoopsOnTheSharedWorkersFinish) {
  const int wide = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<int> rows{0};
  vlq::runPerIndex(wide, [&](int) {
    vlq::runRowBands(wide, wide, [&](int, int) {
      vlq::runRowChunks(40, 3, [&](int begin, int end) { rows += end - begin; });
    });
  });
  EXPECT_EQ(rows.load(), wide * wide * 40);
}

// The blender's kept threads: the same for a batch, and a task that waits for
// a batch of its own (a seam waiting for its two flow directions) finishes
// even when every worker is busy.
TEST(WorkerFailure, ReachesTheCallerOfAKeptPool) {
  vlq::WorkerPool pool(2);
  expectLensFailureAfterTheOthers([&](int count, const auto& body) { pool.run(count, body); });

  std::atomic<int> finished{0};
  pool.run(4, [&](int) { pool.run(3, [&](int) { ++finished; }); });
  EXPECT_EQ(finished.load(), 12);

  finished = 0;
  const vlq::WorkerPool::Handle batch = pool.start(5, [&](int) { ++finished; });
  pool.wait(batch);
  EXPECT_EQ(finished.load(), 5);
}

}  // namespace
