#pragma once
// The word "cancel" held for the rest of a job, so that whatever the job is
// doing when it arrives obeys it, and every later step too: a pipe whose
// sources have ended and that is still flushing, the step between two video
// groups, a join, the pause after a join.
//
// A job makes one CancelLatch: its receiver is the oldest, so it takes every
// word no step of the job is listening for at that moment. The steps' own
// receivers (one per pipe run, one per image sequence) call `request` too.
// Each step says what a cancel does to it with a Watch.

#include <chrono>
#include <functional>
#include <memory>

class MessageReceiver;

class CancelLatch {
 public:
  // Starts listening on standard input; one per job, for the whole job.
  CancelLatch();
  ~CancelLatch();
  CancelLatch(const CancelLatch&) = delete;
  CancelLatch& operator=(const CancelLatch&) = delete;

  // A "cancel" came: runs every live Watch's action and, while a job's latch
  // lives, holds the request. Without one (a step used on its own) only the
  // watches hear it.
  static void request();
  static bool requested();
  // Forgets a request that has had its effect (the cancelled groups' join is
  // the cancel's own result; a new "cancel" stops that join).
  static void clear();
  // Waits `time`, or less when a cancel is held or comes meanwhile; true
  // then.
  static bool waitFor(std::chrono::milliseconds time);

  // `action` runs on every request while the Watch lives, at once when one is
  // already held; never after the Watch is gone. It must not call back into
  // the latch.
  class Watch {
   public:
    explicit Watch(std::function<void()> action);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    long id;
  };

 private:
  std::shared_ptr<MessageReceiver> receiver;
};
