#pragma once
// Threads kept for an object's life (a blender's seam stage, or the process's
// shared workers behind runRowBands and runPerIndex), so that a frame or a
// map hands its work to them instead of starting threads of its own.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FirstException.h"

namespace vlq {

class WorkerPool {
 public:
  struct Batch;
  using Handle = std::shared_ptr<Batch>;

  // Workers are started on first use, up to `maxWorkers`.
  explicit WorkerPool(int maxWorkers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues body(i) for i in [0, count) and returns at once; `body` must live
  // until wait(handle) returned. When memory for the queue runs out, nothing
  // of the batch runs and the exception is thrown here.
  Handle start(int count, std::function<void(int)> body);
  // Runs the batch's tasks that no worker took yet on the calling thread,
  // waits for the others, and rethrows the first exception a task threw.
  // Waiting inside a task is fine: the waiting thread works on its own batch.
  void wait(const Handle& batch);
  // start and wait.
  void run(int count, std::function<void(int)> body);

 private:
  struct Task {
    Handle batch;
    int index;
  };
  void workerLoop();
  void execute(const Task& task);

  const int maxWorkers;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> queue;
  std::vector<std::thread> workers;
  int idle = 0;  // workers waiting for a task
  bool stopping = false;
};

// The process's shared workers, one per core, started on first use and kept
// to the end of the process (never destroyed: a job may exit while they wait).
WorkerPool& sharedWorkers();

struct WorkerPool::Batch {
  std::function<void(int)> body;
  int unfinished = 0;  // guarded by the pool's mutex
  std::condition_variable done;
  FirstException failure;
};

}  // namespace vlq
