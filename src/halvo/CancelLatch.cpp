/*
 * Keeps one process-wide cancel flag and a list of actions behind a single mutex. A request sets
 * the flag while a job object is alive, runs the actions and wakes sleepers; later steps poll the
 * flag or sleep on it.
 */
#include "CancelLatch.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "MessageReceiver.h"

namespace {

struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  int jobs = 0;  // live CancelLatch objects
  bool held = false;
  long nextWatch = 0;
  std::map<long, std::function<void()>> watches;

  static Latch& instance() {
    // Never destroyed: a listener thread may still report at exit.
    static Latch* latch = new Latch;
    return *latch;
  }
};

}  // namespace

CancelLatch::CancelLatch() {
  Latch& latch = Latch::instance();
  {
    std::lock_guard<std::mutex> lock(latch.mutex);
    ++latch.jobs;
    latch.held = false;
  }
  receiver = std::make_shared<MessageReceiver>([](MessageReceiver::MessageType type) {
    if (type == MessageReceiver::kMessageCancel) request();
  });
  receiver->startReceiving();
}

CancelLatch::~CancelLatch() {
  // Released before the latch is locked: a callback in progress holds the receiver's state mutex
  // while request() waits for the latch, so the opposite order could deadlock.
  receiver.reset();
  Latch& latch = Latch::instance();
  std::lock_guard<std::mutex> lock(latch.mutex);
  if (--latch.jobs == 0) latch.held = false;
}

void CancelLatch::request() {
  Latch& latch = Latch::instance();
  std::lock_guard<std::mutex> lock(latch.mutex);
  if (latch.jobs > 0) latch.held = true;
  // Under the lock, so no action runs once its Watch has gone.
  for (auto& watch : latch.watches) watch.second();
  latch.changed.notify_all();
}

bool CancelLatch::requested() {
  Latch& latch = Latch::instance();
  std::lock_guard<std::mutex> lock(latch.mutex);
  return latch.held;
}

void CancelLatch::clear() {
  Latch& latch = Latch::instance();
  std::lock_guard<std::mutex> lock(latch.mutex);
  latch.held = false;
}

bool CancelLatch::waitFor(std::chrono::milliseconds time) {
  Latch& latch = Latch::instance();
  std::unique_lock<std::mutex> lock(latch.mutex);
  // The predicate keeps a spurious wake-up, or a request made with no job alive, from ending the
  // wait early.
  return latch.changed.wait_for(lock, time, [&] { return latch.held; });
}

CancelLatch::Watch::Watch(std::function<void()> action) {
  Latch& latch = Latch::instance();
  std::lock_guard<std::mutex> lock(latch.mutex);
  id = latch.nextWatch++;
  // Checked under the lock that also covers the insertion, so a request from another thread is
  // either seen here or finds the action in the map.
  if (latch.held) action();
  latch.watches.emplace(id, std::move(action));
}

CancelLatch::Watch::~Watch() {
  Latch& latch = Latch::instance();
  std::lock_guard<std::mutex> lock(latch.mutex);
  latch.watches.erase(id);
}
