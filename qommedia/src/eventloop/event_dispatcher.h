#pragma once
// A named event loop on a thread of its own (libevent). Events are handled one
// at a time, in posting order, on that thread; delayed events wait on a timer.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "eventloop/event.h"

struct event;
struct event_base;

namespace vlq {

// Owner's order: make, set `name`, Run; post; Stop from inside a handler (the
// loop thread); Release from another thread; drop.
class EventDispatcher {
 public:
  EventDispatcher();
  virtual ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  void Run();
  void Stop();
  void Release();

  // False, with an ERROR line, when the loop is not running; the event is
  // dropped.
  bool Register(const std::shared_ptr<Event>& event);
  void UnRegister(const std::shared_ptr<Event>& event);
  void DispatchEvent(const std::shared_ptr<Event>& event);

  static void OnLoopEvent(int fd, short flags, void* arg);
  static void OnTimerEvent(int fd, short flags, void* arg);
  static void OnQuitEvent(int fd, short flags, void* arg);

  bool running() const { return running_.load(); }

 private:
  using TimerEvents = std::unordered_map<Event::TimerRecord*, struct event*>;
  using QuitRecord = std::pair<EventDispatcher*, struct event*>;

  void FreeTimerEvent(TimerEvents::iterator itr);
  void Loop();

  std::mutex mutex_;
  std::list<std::shared_ptr<Event>> events_;
  TimerEvents timer_events_;
  struct event_base* event_base_ = nullptr;
  struct event* loop_event_ = nullptr;
  std::thread thread_;
  std::atomic<bool> running_{false};

 public:
  std::string name;
};

}  // namespace vlq
