#pragma once
// Runs a set of packet sources to their end: starts them together, relays a
// cancel to all of them, collects their reports, closes them once when the run
// is over and tells the host how it ended through one of three callbacks.
// Every decision runs on the pipe's own dispatcher thread ("pipe").

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "editor/dynamic_bitset.h"
#include "editor/media_src.h"
#include "eventloop/event.h"
#include "eventloop/event_dispatcher.h"
#include "llog.h"

namespace vlq {

// Host's order: make (shared), AddMediaSrc each source, Prepare, set the
// callbacks, Run; poll progress and Cancel at will; after a callback, Release.
class MediaPipe : public EventHandler, public std::enable_shared_from_this<MediaPipe> {
 public:
  enum State {
    kMediaPipeUnknown = 0,
    kMediaPipeStarted = 1,
    kMediaPipeReleased = 2,
    kMediaPipeEnded = 100,
    kMediaPipeCanceled = 101,
    kMediaPipeError = 102,
  };

  enum EventType : uint32_t {
    kEventStart = 0,
    kEventCancel = 1,
    kEventSrcEnded = 2,
    kEventSrcCanceled = 3,
    kEventSrcError = 4,
    kEventRelease = 5,
  };

  MediaPipe() = default;
  ~MediaPipe() override {
    LLOG_CHECK(state_ == kMediaPipeReleased || state_ == kMediaPipeUnknown)
        << "You must call Release before ~MediaPipe if you have called Start.";
    LLOG(VERBOSE) << "~MediaPipe";
  }

  void AddMediaSrc(const std::shared_ptr<MediaSrc>& src);
  bool Prepare();
  void Run();
  // Any thread, any number of times. Once every source has ended, the pipe's
  // thread closes them, and closing flushes what their chains still hold; a
  // cancel then reaches the sources at once (not behind the close), so the
  // flush stops and the run is reported as cancelled.
  void Cancel();
  // The smallest progress among the sources; 0 with none.
  double progress() const;
  // Blocks until the pipe's thread has stopped.
  void Release();
  void CloseSrc();

  void HandleEvent(const std::shared_ptr<Event>& event) override;

  int state() const { return state_; }

  // Exactly one of them runs per run, on the pipe's thread, after every source
  // has been closed.
  std::function<void()> on_end_;
  std::function<void()> on_cancel_;
  std::function<void(int)> on_error_;

 private:
  void ReportState(int index, MediaSrc::MediaSrcState state);
  void PerformStart();
  void PerformCancel();
  void PerformOnEnd(const std::shared_ptr<Event>& event);
  void PerformOnCanceled(const std::shared_ptr<Event>& event);
  void PerformOnError(const std::shared_ptr<Event>& event);
  void PerformRelease(const std::shared_ptr<Event>& event);
  // The run is settled once ended, canceled or failed; later reports change nothing.
  bool Completed() const { return state_ >= kMediaPipeEnded; }
  void CloseSourcesOnce();
  // Tells every source to stop while they are being closed; under cancel_mutex_.
  void CutClose();

  int state_ = kMediaPipeUnknown;
  bool error_ = false;
  int error_code_ = -1;  // of the first source that failed
  std::shared_ptr<DynamicBitset> canceled_set_;
  std::shared_ptr<DynamicBitset> ended_set_;
  std::shared_ptr<EventDispatcher> dispatcher_;
  std::vector<std::thread> start_threads_;
  std::vector<std::shared_ptr<MediaSrc>> sources_;
  std::vector<bool> closed_;
  // A cancel asked for (any thread) and handled (pipe thread); whether the
  // sources are being closed after their end, and whether a cancel cut that.
  std::mutex cancel_mutex_;
  long cancels_asked_ = 0;
  long cancels_handled_ = 0;
  bool closing_after_end_ = false;
  bool close_cut_ = false;
};

}  // namespace vlq
