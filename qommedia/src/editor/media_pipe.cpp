/*
 * Runs a group of sources as one job and settles on one outcome: ended, canceled or failed. Source
 * callbacks and outside calls become events on the dispatcher, whose handlers keep one bit per
 * source and close the sources once all bits of a set are in. An error takes the cancel route and
 * is told apart at its end. Cancel also reaches past the event queue while the sources are
 * closing, under cancel_mutex_. Sources are added before Prepare or Run, which size the bit sets.
 */
#include "editor/media_pipe.h"

#include <future>

namespace vlq {

// The pipe must already be owned by a shared_ptr, or the weak pointer is empty and the source's
// reports are dropped. The index is both the source's place in sources_ and its bit in the report
// sets.
void MediaPipe::AddMediaSrc(const std::shared_ptr<MediaSrc>& src) {
  const int index = static_cast<int>(sources_.size());
  src->index_ = index;
  sources_.push_back(src);
  closed_.push_back(false);
  // Weak: the pipe holds the source, which holds this callback.
  std::weak_ptr<MediaPipe> weak = weak_from_this();
  src->state_callback_ = [weak, index](MediaSrc::MediaSrcState state, const any&) {
    if (auto pipe = weak.lock()) pipe->ReportState(index, state);
  };
}

void MediaPipe::ReportState(int index, MediaSrc::MediaSrcState state) {
  uint32_t type;
  switch (state) {
    case MediaSrc::kMediaSrcEnded:
      type = kEventSrcEnded;
      break;
    case MediaSrc::kMediaSrcCanceled:
      type = kEventSrcCanceled;
      break;
    case MediaSrc::kMediaSrcError:
      type = kEventSrcError;
      break;
    default:
      return;
  }
  auto event = NewEvent(type, shared_from_this(), dispatcher_);
  event->SetData("index", index);
  event->Post();
}

bool MediaPipe::Prepare() {
  canceled_set_ = std::make_shared<DynamicBitset>(sources_.size());
  ended_set_ = std::make_shared<DynamicBitset>(sources_.size());
  for (auto& src : sources_) {
    if (!src->Prepare()) return false;
  }
  return true;
}

void MediaPipe::Run() {
  // A pipe run without Prepare still needs its report sets.
  if (!ended_set_ || !canceled_set_) {
    canceled_set_ = std::make_shared<DynamicBitset>(sources_.size());
    ended_set_ = std::make_shared<DynamicBitset>(sources_.size());
  }
  dispatcher_ = std::make_shared<EventDispatcher>();
  dispatcher_->name = "pipe";
  dispatcher_->Run();
  NewEvent(kEventStart, shared_from_this(), dispatcher_)->Post();
}

// The event alone would come too late during the final close, because the dispatcher's thread is
// busy in PerformOnEnd; the sources are then canceled from the calling thread.
void MediaPipe::Cancel() {
  {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    ++cancels_asked_;
    if (closing_after_end_) CutClose();
  }
  NewEvent(kEventCancel, shared_from_this(), dispatcher_)->Post();
}

// Called with cancel_mutex_ held. The flag lets repeated cancels reach the sources once and later
// tells PerformOnEnd that the close was cut short.
void MediaPipe::CutClose() {
  if (close_cut_) return;
  close_cut_ = true;
  for (auto& src : sources_) src->Cancel();
}

// The slowest source decides: 0.9 and 0.4 give 0.4.
double MediaPipe::progress() const {
  if (sources_.empty()) return 0.0;
  double lowest = sources_.front()->progress();
  for (size_t i = 1; i < sources_.size(); ++i) lowest = std::min(lowest, sources_[i]->progress());
  return lowest;
}

// Not to be called from on_end_, on_cancel_ or on_error_: they run inside an event handler, and
// the wait here needs a later event to be handled.
void MediaPipe::Release() {
  if (dispatcher_) {
    std::promise<void> done;
    auto event = NewEvent(kEventRelease, shared_from_this(), dispatcher_);
    // The promise lives on this stack and the event carries only its address, so this call must
    // wait once the event is accepted.
    event->SetData("pr", &done);
    // A refused event is never handled: do not wait for it. A loop whose
    // thread could not start takes none.
    if (dispatcher_->running() && event->Post()) done.get_future().wait();
    dispatcher_->Stop();
    dispatcher_->Release();
    dispatcher_.reset();
    LLOG(VERBOSE) << "MediaPipe Released.";
  }
  // The pipe's thread is gone: start threads it did not join are joined here.
  for (auto& thread : start_threads_) {
    if (thread.joinable()) thread.join();
  }
  state_ = kMediaPipeReleased;
}

void MediaPipe::CloseSrc() {
  for (auto& src : sources_) src->Close();
}

void MediaPipe::HandleEvent(const std::shared_ptr<Event>& event) {
  switch (event->type()) {
    case kEventStart:
      PerformStart();
      break;
    case kEventCancel:
      PerformCancel();
      break;
    case kEventSrcEnded:
      PerformOnEnd(event);
      break;
    case kEventSrcCanceled:
      PerformOnCanceled(event);
      break;
    case kEventSrcError:
      PerformOnError(event);
      break;
    case kEventRelease:
      PerformRelease(event);
      break;
    default:
      break;
  }
}

void MediaPipe::PerformStart() {
  for (auto& src : sources_) {
    // The lambda copies the shared pointer, so the source outlives its Start call. A thread for
    // each keeps a slow Start from holding up the others or the event loop.
    start_threads_.emplace_back([src] { src->Start(0); });
  }
  state_ = kMediaPipeStarted;
}

void MediaPipe::PerformCancel() {
  {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    ++cancels_handled_;
  }
  // Closed sources cannot answer a cancel.
  if (Completed()) return;
  for (auto& src : sources_) src->Cancel();
}

// Each source is marked before its Close, so a second pass skips it.
void MediaPipe::CloseSourcesOnce() {
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (closed_[i]) continue;
    closed_[i] = true;
    sources_[i]->Close();
  }
}

void MediaPipe::PerformOnEnd(const std::shared_ptr<Event>& event) {
  if (Completed()) return;
  int index = -1;
  if (!event->GetDataCopy("index", index)) return;
  ended_set_->Set(index, true);
  if (!ended_set_->All()) return;
  {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    closing_after_end_ = true;
    // A cancel still waiting behind this event would come after the close.
    if (cancels_asked_ > cancels_handled_) CutClose();
  }
  // Runs without cancel_mutex_, so that Cancel can get in and cut a long close.
  CloseSourcesOnce();
  bool cut;
  {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    // Clearing the flag and reading the result under one lock draws the line: a cancel before it
    // makes the outcome canceled, a later one only posts its event.
    closing_after_end_ = false;
    cut = close_cut_;
  }
  if (cut) {
    state_ = kMediaPipeCanceled;
    if (on_cancel_) on_cancel_();
    return;
  }
  state_ = kMediaPipeEnded;
  if (on_end_) on_end_();
}

void MediaPipe::PerformOnCanceled(const std::shared_ptr<Event>& event) {
  if (Completed()) return;
  int index = -1;
  if (!event->GetDataCopy("index", index)) return;
  // A repeated report sets the same bit again, so one source cannot stand in for another.
  canceled_set_->Set(index, true);
  if (!canceled_set_->All()) return;
  CloseSourcesOnce();
  if (error_) {
    state_ = kMediaPipeError;
    if (on_error_) on_error_(error_code_);
  } else {
    state_ = kMediaPipeCanceled;
    if (on_cancel_) on_cancel_();
  }
}

void MediaPipe::PerformOnError(const std::shared_ptr<Event>& event) {
  if (Completed() || error_) return;
  int index = -1;
  // The failing source's own code, read now: later sources may hold -1.
  if (event->GetDataCopy("index", index) && index >= 0 && index < static_cast<int>(sources_.size())) {
    error_code_ = sources_[index]->error_code_;
  }
  // Set before Cancel, so that PerformOnCanceled reports the error once the sources have answered.
  // Later errors return early and leave the first code in place.
  error_ = true;
  Cancel();
}

void MediaPipe::PerformRelease(const std::shared_ptr<Event>& event) {
  for (auto& thread : start_threads_) {
    if (thread.joinable()) thread.join();
  }
  std::promise<void>* done = nullptr;
  // Start threads are joined first, so none is still running when Release wakes. The promise may
  // be gone right after set_value and is not touched again.
  if (event->GetDataCopy("pr", done) && done) done->set_value();
  dispatcher_->Stop();
}

}  // namespace vlq
