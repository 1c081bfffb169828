#pragma once
// The stages of a filter chain: what each takes, and how it hands on.
//
// A chain is synchronous: a stage works inside its upstream's call and calls its
// next stage from there. Filter returns true when the item was accepted (even if
// nothing came out yet) and false when it was refused; the caller then stops
// feeding. Close flushes what a stage still holds (unless the context's cancel
// flag is set) and then closes the next stage.

#include <memory>

#include "editor/filter/media_context.h"

namespace vlq {

// The consumer side of a stage; T is what flows in (always a shared pointer).
template <typename T>
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  virtual bool Init(MediaContext* ctx) = 0;
  virtual void Notify(MediaContext* ctx, const MediaNotify& notify) {}
  virtual bool Filter(MediaContext* ctx, const T& item) = 0;
  virtual void Close(MediaContext* ctx) = 0;
  virtual void Cancel(MediaContext* ctx) {}
};

// A stage with a next stage. Notices and cancels go on unchanged; the next
// stage must be set before either can arrive.
template <typename In, typename Out>
class MediaFilter : public MediaSource<In> {
 public:
  void Notify(MediaContext* ctx, const MediaNotify& notify) override { next_filter_->Notify(ctx, notify); }
  void Cancel(MediaContext* ctx) override { next_filter_->Cancel(ctx); }

  std::shared_ptr<MediaSource<Out>> next_filter_;
};

// The last stage of a chain.
template <typename T>
class MediaSink : public MediaSource<T> {};

}  // namespace vlq
