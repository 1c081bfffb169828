#include "MessageReceiver.h"

#include <errno.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxWord = 1023;

// The process-wide listener and the receivers it serves, newest last.
struct Listener {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::weak_ptr<MessageReceiver::State>> receivers;
  bool started = false;

  static Listener& instance() {
    // Never destroyed: the detached thread may still use it at exit.
    static Listener* listener = new Listener;
    return *listener;
  }

  void add(const std::shared_ptr<MessageReceiver::State>& state) {
    std::lock_guard<std::mutex> lock(mutex);
    receivers.push_back(state);
    if (!started) {
      started = true;
      std::thread(&Listener::run, this).detach();
    }
    wake.notify_all();
  }

  // The newest receiver that is still listening; drops dead entries.
  std::shared_ptr<MessageReceiver::State> current() {
    std::lock_guard<std::mutex> lock(mutex);
    while (!receivers.empty()) {
      auto state = receivers.back().lock();
      if (state) {
        std::lock_guard<std::mutex> stateLock(state->mutex);
        if (!state->stop) return state;
      }
      receivers.pop_back();
    }
    return nullptr;
  }

  void waitForReceiver() {
    for (;;) {
      if (current()) return;
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait_for(lock, std::chrono::milliseconds(500));
    }
  }

  // One word from standard input: white space skipped, at most kMaxWord bytes.
  // False at end of input or on a read error.
  bool readWord(std::string& word) {
    word.clear();
    char c;
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return !word.empty();
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (word.empty()) continue;
        return true;
      }
      word.push_back(c);
      if (word.size() == kMaxWord) return true;
    }
  }

  void run() {
    std::string word;
    for (;;) {
      // Nobody to report to: read nothing, so no word is taken from a later receiver.
      waitForReceiver();
      if (readWord(word)) {
        MessageReceiver::dispatchWord(word);
      } else {
        // Closed input: look again every half second, without reporting.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
  }
};

}  // namespace

MessageReceiver::MessageReceiver() : state_(std::make_shared<State>()) {}

MessageReceiver::MessageReceiver(std::function<void(MessageType)> callback) : MessageReceiver() {
  state_->callback = std::move(callback);
}

MessageReceiver::~MessageReceiver() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stop = true;
  state_->callback = nullptr;
}

void MessageReceiver::setCallback(std::function<void(MessageType)> callback) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->callback = std::move(callback);
}

void MessageReceiver::startReceiving() { Listener::instance().add(state_); }

bool MessageReceiver::receiving() { return Listener::instance().current() != nullptr; }

void MessageReceiver::dispatchWord(const std::string& word) {
  if (word != "cancel") return;
  auto state = Listener::instance().current();
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  if (!state->stop && state->callback) state->callback(kMessageCancel);
}
