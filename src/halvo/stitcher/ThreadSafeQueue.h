#pragma once
// A double-ended queue whose every operation takes its mutex for its own
// duration only. With one consumer, `front` followed by `pop` is safe: nobody
// else removes the front in between.
#include <deque>
#include <mutex>

template <typename T>
class ThreadSafeQueue {
 public:
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
  }
  // A copy of the front element; the queue must not be empty.
  T front() const {
    std::lock_guard<std::mutex> lock(mutex);
    return items.front();
  }
  void push(T item) {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(std::move(item));
  }
  // Removes the front element, releasing what it shares.
  void pop() {
    std::lock_guard<std::mutex> lock(mutex);
    items.pop_front();
  }

 private:
  mutable std::mutex mutex;
  std::deque<T> items;
};
