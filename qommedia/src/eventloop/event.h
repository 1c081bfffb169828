#pragma once
// Typed events: a type number plus named values, posted to a dispatcher and
// handed to their handler on the dispatcher's thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "eventloop/any.h"
#include "llog.h"

namespace vlq {

class Event;
class EventDispatcher;

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void HandleEvent(const std::shared_ptr<Event>& event) = 0;
};

class Event : public std::enable_shared_from_this<Event> {
 public:
  // What keeps a delayed event alive while its timer is armed.
  using TimerRecord = std::pair<EventDispatcher*, std::shared_ptr<Event>>;

  explicit Event(uint32_t type);

  std::shared_ptr<Event> set_handler(const std::shared_ptr<EventHandler>& handler);
  std::shared_ptr<Event> set_dispatcher(const std::shared_ptr<EventDispatcher>& dispatcher);

  // Both return false when the event was not queued (dispatcher gone or not
  // running), so a sender never waits for work that will not happen.
  bool Post();
  bool PostWithDelay(int32_t delay_ms);

  // False (and an INFO line) when the key is missing; std::bad_cast when the
  // value is held under another type.
  template <typename T>
  bool GetDataCopy(const std::string& key, T& out) const {
    auto itr = data_.find(key);
    if (itr == data_.end()) {
      LLOG(INFO) << "unable to find key: " << key;
      return false;
    }
    out = itr->second.as<T>();
    return true;
  }
  void SetData(const std::string& key, const any& value) { data_[key] = value; }

  std::shared_ptr<Event> Clone() const;

  uint32_t type() const { return type_; }
  void set_type(uint32_t type) { type_ = type; }
  int32_t delay() const { return delay_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  std::shared_ptr<EventHandler> handler() const { return handler_.lock(); }

 private:
  friend class EventDispatcher;

  TimerRecord* timer_ = nullptr;  // set while a delayed event waits on its timer
  uint32_t type_ = 0;
  int32_t delay_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
  std::weak_ptr<EventHandler> handler_;
  std::weak_ptr<EventDispatcher> dispatcher_;
  std::unordered_map<std::string, any> data_;
};

std::shared_ptr<Event> NewEvent(uint32_t type, const std::shared_ptr<EventHandler>& handler,
                                const std::shared_ptr<EventDispatcher>& dispatcher);

std::shared_ptr<Event> CloneEventAndAlterType(const std::shared_ptr<Event>& event, uint32_t type);

}  // namespace vlq
