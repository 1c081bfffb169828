#include "WorkerPool.h"

#include <algorithm>

namespace vlq {

WorkerPool::WorkerPool(int maxWorkers) : maxWorkers(std::max(maxWorkers, 1)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread& t : workers) t.join();
}

WorkerPool::Handle WorkerPool::start(int count, std::function<void(int)> body) {
  auto batch = std::make_shared<Batch>();
  batch->body = std::move(body);
  if (count <= 0) return batch;
  {
    std::lock_guard<std::mutex> lock(mutex);
    batch->unfinished = count;
    try {
      for (int i = 0; i < count; ++i) queue.push_back(Task{batch, i});
    } catch (...) {
      // No caller will wait for a batch that could not be queued whole: its
      // queued tasks must not run, as they reach into the caller's frame.
      queue.erase(std::remove_if(queue.begin(), queue.end(), [&](const Task& t) { return t.batch == batch; }),
                  queue.end());
      throw;
    }
    // A worker for each task no idle worker will take; a waiting caller works
    // on its own tasks, so a short pool only costs time, never a deadlock.
    try {
      for (int spare = idle; static_cast<int>(workers.size()) < maxWorkers &&
                             spare < static_cast<int>(queue.size());
           ++spare) {
        workers.emplace_back([this] { workerLoop(); });
      }
    } catch (...) {
      // No new thread: the tasks still run, on the workers there are or on
      // the waiting caller.
    }
  }
  wake.notify_all();
  return batch;
}

void WorkerPool::execute(const Task& task) {
  Batch& batch = *task.batch;
  batch.failure.run([&] { batch.body(task.index); });
  std::lock_guard<std::mutex> lock(mutex);
  if (--batch.unfinished == 0) batch.done.notify_all();
}

void WorkerPool::wait(const Handle& batch) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    auto own = std::find_if(queue.begin(), queue.end(),
                            [&](const Task& t) { return t.batch == batch; });
    if (own == queue.end()) break;
    const Task task = *own;
    queue.erase(own);
    lock.unlock();
    execute(task);
    lock.lock();
  }
  batch->done.wait(lock, [&] { return batch->unfinished == 0; });
  lock.unlock();
  batch->failure.rethrow();
}

void WorkerPool::run(int count, std::function<void(int)> body) {
  wait(start(count, std::move(body)));
}

WorkerPool& sharedWorkers() {
  static WorkerPool* const pool =
      new WorkerPool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return *pool;
}

void WorkerPool::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    ++idle;
    wake.wait(lock, [&] { return stopping || !queue.empty(); });
    --idle;
    if (stopping) return;
    const Task task = queue.front();
    queue.pop_front();
    lock.unlock();
    execute(task);
    lock.lock();
  }
}

}  // namespace vlq
