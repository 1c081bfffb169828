// An exception on a worker thread (an allocation failure in a lens or a row
// band) reaches the caller once every thread is joined, instead of ending
// the process.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>

#include "RowBands.h"
#include "SeamlessBlender/PerIndexThreads.h"

namespace {

TEST(WorkerFailure, ReachesTheCallerAfterEveryThreadFinished) {
  std::atomic<int> finished{0};
  EXPECT_THROW(vlq::runPerIndex(6,
                                [&](int lens) {
                                  if (lens == 2) throw std::bad_alloc();
                                  ++finished;
                                }),
               std::bad_alloc);
  EXPECT_EQ(finished.load(), 5);

  finished = 0;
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

}  // namespace
