/*
 * Builds events and hands them to their dispatcher. An event refers to its handler and dispatcher
 * weakly, so a waiting event keeps neither alive. The setters and posting call shared_from_this,
 * so an event must already be owned by a shared_ptr, as NewEvent arranges.
 */
#include "eventloop/event.h"

#include "eventloop/event_dispatcher.h"

namespace vlq {

Event::Event(uint32_t type) : type_(type) { data_.max_load_factor(1.0f); }

std::shared_ptr<Event> Event::set_handler(const std::shared_ptr<EventHandler>& handler) {
  handler_ = handler;
  return shared_from_this();
}

std::shared_ptr<Event> Event::set_dispatcher(const std::shared_ptr<EventDispatcher>& dispatcher) {
  dispatcher_ = dispatcher;
  return shared_from_this();
}

bool Event::Post() { return PostWithDelay(0); }

bool Event::PostWithDelay(int32_t delay_ms) {
  delay_ = delay_ms;
  // Fixed at posting, so time spent in the dispatcher's queue counts towards the delay.
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  auto dispatcher = dispatcher_.lock();
  if (!dispatcher) {
    LLOG(INFO) << "weak dispatcher is invalid now";
    return false;
  }
  return dispatcher->Register(shared_from_this());
}

// Delay, deadline and timer stay at their defaults: the copy is not queued and has to be posted
// itself.
std::shared_ptr<Event> Event::Clone() const {
  auto copy = std::make_shared<Event>(type_);
  copy->handler_ = handler_;
  copy->dispatcher_ = dispatcher_;
  copy->data_ = data_;
  return copy;
}

std::shared_ptr<Event> NewEvent(uint32_t type, const std::shared_ptr<EventHandler>& handler,
                                const std::shared_ptr<EventDispatcher>& dispatcher) {
  auto event = std::make_shared<Event>(type);
  event->set_handler(handler);
  event->set_dispatcher(dispatcher);
  return event;
}

std::shared_ptr<Event> CloneEventAndAlterType(const std::shared_ptr<Event>& event, uint32_t type) {
  auto copy = event->Clone();
  copy->set_type(type);
  return copy;
}

}  // namespace vlq
