#pragma once
// Listens for words on standard input and reports "cancel" to its owner.
//
// One listener thread per process reads standard input; each word goes to the
// receiver started last that still lives, so a word is never taken by a
// receiver whose owner has stopped listening.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class MessageReceiver {
 public:
  enum MessageType { kMessageCancel = 0 };

  // Shared with the listener, which may outlive the receiver.
  struct State {
    std::mutex mutex;
    bool stop = false;
    std::function<void(MessageType)> callback;
  };

  MessageReceiver();
  explicit MessageReceiver(std::function<void(MessageType)> callback);
  // Stops reporting; does not wait for the listener.
  ~MessageReceiver();
  MessageReceiver(const MessageReceiver&) = delete;
  MessageReceiver& operator=(const MessageReceiver&) = delete;

  // Set before startReceiving.
  void setCallback(std::function<void(MessageType)> callback);
  // Call once.
  void startReceiving();

  // Handles one word read from standard input (the listener's step; also lets
  // tests feed words).
  static void dispatchWord(const std::string& word);
  // True while a started receiver is listening.
  static bool receiving();

 private:
  std::shared_ptr<State> state_;
};
