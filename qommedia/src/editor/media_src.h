#pragma once
// A packet source of a media pipe: it produces on its own thread and reports
// its end, cancel or failure through state_callback_.

#include <functional>

#include "eventloop/any.h"

namespace vlq {

class MediaSrc {
 public:
  enum MediaSrcState {
    kMediaSrcEnded = 0,     // data: long long, the source's end time in ms
    kMediaSrcCanceled = 1,  // data: nullptr
    kMediaSrcError = 2,     // data: nullptr; the code is in error_code_
  };

  virtual ~MediaSrc() = default;
  // Fraction done, normally 0 to 1; read from other threads.
  virtual double progress() const = 0;
  // Opens the input and initialises the sinks.
  virtual bool Prepare() = 0;
  // Begins producing; `start_ms` is added to every packet time.
  virtual void Start(long long start_ms) = 0;
  // Asks the source to stop; it answers with a canceled report.
  virtual void Cancel() = 0;
  // Closes the sinks and stops the source's thread; returns when done.
  virtual void Close() = 0;

  std::function<void(MediaSrcState, const any&)> state_callback_;

 protected:
  friend class MediaPipe;
  int index_ = -1;
  int error_code_ = -1;

 public:
  int index() const { return index_; }
  int error_code() const { return error_code_; }
};

}  // namespace vlq
