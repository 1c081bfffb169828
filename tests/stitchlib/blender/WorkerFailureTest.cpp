// An exception on a worker thread (an allocation failure in a lens or a row
// band) reaches the caller once every thread is joined, instead of ending
// the process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

// A batch that cannot be queued whole (memory for the queue ran out) throws
// on the caller's thread and none of its tasks runs afterwards: they would
// reach into the frame of a caller that has left.
TEST(WorkerFailure, ABatchThatCannotBeQueuedNeverRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process when memory runs out";
#else
  // In a child: its address space is limited to what it holds plus 256 MB,
  // which a queue of a billion tasks outgrows.
  const pid_t pid = fork();
  if (pid == 0) {
    vlq::WorkerPool pool(2);
    std::atomic<int> ran{0};
    pool.run(2, [&](int) { ++ran; });  // the workers are running
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) _exit(2);
    fclose(statm);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (256ul << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    ran = 0;
    bool thrown = false;
    try {
      pool.run(1 << 30, [&](int) { ++ran; });
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    if (!thrown) _exit(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ran.load() != 0) _exit(5);
    pool.run(3, [&](int) { ++ran; });  // the pool still works
    _exit(ran.load() == 3 ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: not thrown, 5: queued tasks ran after the throw";
#endif
}

}  // namespace
