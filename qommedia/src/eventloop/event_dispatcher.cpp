/*
 * Runs a libevent loop on its own thread and feeds it from a queue that other threads may fill.
 * Register appends under mutex_ and activates loop_event_; the loop thread then drains the queue,
 * handling immediate events on the spot and giving each delayed one a timer that dispatches it
 * later. mutex_ guards the queue, the timer map and each event's timer_ link, and is not held
 * while a handler runs. Run comes first, then Stop to break the loop, then Release to join the
 * thread and free what is left.
 */
#include "eventloop/event_dispatcher.h"

#include <new>
#include <event2/event.h>
#include <event2/thread.h>

#include <chrono>

#include "llog.h"

namespace vlq {

EventDispatcher::EventDispatcher() {
  timer_events_.max_load_factor(1.0f);
  static std::once_flag flag;
  std::call_once(flag, [] {
    // Must come before the first event base: posting wakes the loop from other threads.
    const int ret = evthread_use_pthreads();
    LLOG(VERBOSE) << "libevent use phreads:" << ret;
  });
}

EventDispatcher::~EventDispatcher() = default;

void EventDispatcher::Run() {
  event_base_ = event_base_new();
  if (event_base_ == nullptr) throw std::bad_alloc();
  loop_event_ = event_new(event_base_, -1, EV_READ | EV_PERSIST, &EventDispatcher::OnLoopEvent, this);
  // Added without a descriptor or timeout, this event fires only through event_active; while it is
  // pending, event_base_dispatch does not return for lack of events.
  event_add(loop_event_, nullptr);
  thread_ = std::thread(&EventDispatcher::Loop, this);
  running_.exchange(true);
}

void EventDispatcher::Loop() {
  event_base_dispatch(event_base_);
  LLOG(VERBOSE) << "[" << name << "]" << " thread exit ...";
}

bool EventDispatcher::Register(const std::shared_ptr<Event>& event) {
  if (!running_.load()) {
    LLOG(ERROR) << "try to regsiter when not runnig:" << name << " what:" << event->type();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
  // Activations that arrive before the callback runs merge into one, which is why OnLoopEvent
  // drains the whole queue instead of taking one event per call.
  event_active(loop_event_, EV_READ, 0);
  return true;
}

void EventDispatcher::OnLoopEvent(int /*fd*/, short /*flags*/, void* arg) {
  auto* dispatcher = static_cast<EventDispatcher*>(arg);
  // Checked before every event, so once a handler calls Stop the events behind it stay in the
  // queue until Release clears them.
  while (dispatcher->running_.load()) {
    std::unique_lock<std::mutex> lock(dispatcher->mutex_);
    if (dispatcher->events_.empty()) return;
    std::shared_ptr<Event> event = dispatcher->events_.front();
    dispatcher->events_.pop_front();
    if (event->delay_ < 1) {
      lock.unlock();
      // No lock while the handler runs: it may post again.
      dispatcher->DispatchEvent(event);
      continue;
    }
    // Only the rest of the delay is waited for: an event posted with 1500 ms and picked up 200 ms
    // later leaves 1300000 us, a timeout of 1 s and 300000 us. A deadline already passed gives 0,
    // so the timer fires at the loop's next chance.
    auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(
                         event->deadline_ - std::chrono::steady_clock::now())
                         .count();
    if (remaining < 0) remaining = 0;
    timeval timeout{static_cast<time_t>(remaining / 1000000), static_cast<suseconds_t>(remaining % 1000000)};
    // mutex_ is still held from the pop, so UnRegister finds the event either in the queue or on
    // its timer, never in between.
    auto* record = new Event::TimerRecord(dispatcher, event);
    struct event* timer = event_new(dispatcher->event_base_, -1, 0, &EventDispatcher::OnTimerEvent, record);
    event_add(timer, &timeout);
    event->timer_ = record;
    dispatcher->timer_events_.emplace(record, timer);
  }
}

void EventDispatcher::OnTimerEvent(int /*fd*/, short /*flags*/, void* arg) {
  auto* record = static_cast<Event::TimerRecord*>(arg);
  EventDispatcher* dispatcher = record->first;
  // Copied before the record is deleted, since the record may hold the last reference to the
  // event.
  std::shared_ptr<Event> event = record->second;
  {
    std::lock_guard<std::mutex> lock(dispatcher->mutex_);
    event->timer_ = nullptr;
    auto itr = dispatcher->timer_events_.find(record);
    LLOG_CHECK(itr != dispatcher->timer_events_.end());
    event_free(itr->second);
    delete record;
    dispatcher->timer_events_.erase(itr);
  }
  dispatcher->DispatchEvent(event);
}

void EventDispatcher::OnQuitEvent(int /*fd*/, short /*flags*/, void* arg) {
  auto* record = static_cast<QuitRecord*>(arg);
  EventDispatcher* dispatcher = record->first;
  event_free(record->second);
  const int ret = event_base_loopbreak(dispatcher->event_base_);
  LLOG(VERBOSE) << "[" << dispatcher->name << "]" << "event_base_loopbreak: " << ret;
  delete record;
}

void EventDispatcher::DispatchEvent(const std::shared_ptr<Event>& event) {
  // The strong reference keeps the handler alive until HandleEvent returns; if it is already gone,
  // the event is dropped.
  auto handler = event->handler_.lock();
  if (!handler) {
    LLOG(VERBOSE) << "invalid handler session ";
    return;
  }
  handler->HandleEvent(event);
}

void EventDispatcher::Stop() {
  // The exchange lets only the first call through, so the loop is broken once however often Stop
  // is called.
  if (!running_.exchange(false)) return;
  if (std::this_thread::get_id() != thread_.get_id()) {
    // Another thread: break the loop from inside, at its next turn.
    auto* record = new QuitRecord(this, nullptr);
    record->second = event_new(event_base_, -1, 0, &EventDispatcher::OnQuitEvent, record);
    timeval now{0, 0};
    event_add(record->second, &now);
    return;
  }
  const int ret = event_base_loopbreak(event_base_);
  LLOG(VERBOSE) << "[" << name << "]" << " event break event:" << ret;
}

// Waits for the loop to finish, so Stop must come first, and the loop thread cannot call this
// because it would join itself.
void EventDispatcher::Release() {
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    for (auto& entry : timer_events_) {
      entry.first->second->timer_ = nullptr;
      event_free(entry.second);
      delete entry.first;
    }
    timer_events_.clear();
  }
  if (event_base_) {
    // Events go before the base they belong to; the null base makes a second Release skip this
    // block.
    event_free(loop_event_);
    loop_event_ = nullptr;
    event_base_free(event_base_);
    event_base_ = nullptr;
  }
  LLOG(VERBOSE) << "[" << name << "]" << " dispatcher release";
}

void EventDispatcher::UnRegister(const std::shared_ptr<Event>& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto itr = events_.begin(); itr != events_.end(); ++itr) {
    if (*itr == event) {
      events_.erase(itr);
      LLOG(VERBOSE) << "cancel no-delay event success.";
      return;
    }
  }
  if (event->delay_ <= 0) {
    LLOG(VERBOSE) << "cancel no delay event failed. type:" << event->type_ << "not found in queue";
    return;
  }
  // A delayed event no longer in the queue is either on its timer or already fired; OnTimerEvent
  // clears timer_ before dispatching, so a fired one falls through to the log line.
  if (event->timer_) {
    auto itr = timer_events_.find(event->timer_);
    LLOG_CHECK(itr != timer_events_.end())
        << "cancel delay event failed. extra data set but timer not found. please check logic";
    event->timer_ = nullptr;
    event_free(itr->second);
    delete itr->first;
    timer_events_.erase(itr);
    LLOG(VERBOSE) << "cancel delay event success.";
    return;
  }
  LLOG(VERBOSE) << "cancel delay event failed. extra data not set";
}

void EventDispatcher::FreeTimerEvent(TimerEvents::iterator itr) {
  itr->first->second->timer_ = nullptr;
  event_free(itr->second);
  delete itr->first;
}

}  // namespace vlq
