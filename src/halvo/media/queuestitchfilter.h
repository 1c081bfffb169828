#pragma once
// A filter that hands each synchronised set of decoded frames to its own
// blending thread and passes the finished frames on, in order.

#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "editor/filter/media_filter.h"
#include "media/decoded_frame_set.h"
#include "media/stitcherthread.h"

class QueueStitchFilter : public vlq::MediaFilter<std::shared_ptr<DecodedFrameSet>, std::shared_ptr<AVFrame>> {
 public:
  explicit QueueStitchFilter(std::shared_ptr<StitcherThread> thread) : stitcher_(std::move(thread)) {}

  // Sets the output codec parameters to NV12 of the output size.
  bool Init(vlq::MediaContext* ctx) override;
  void Notify(vlq::MediaContext* ctx, const vlq::MediaNotify& notify) override;
  // Queues the set, waits while the thread has `bound` sets waiting (passing
  // finished frames on meanwhile) and hands on what is ready. False when the
  // next stage refused a frame or the thread cannot blend.
  bool Filter(vlq::MediaContext* ctx, const std::shared_ptr<DecodedFrameSet>& set) override;
  // Waits for every queued set to be blended (unless cancelled), passes the
  // frames on and closes the next stage.
  void Close(vlq::MediaContext* ctx) override;

 private:
  // Passes on every finished frame; false when the next stage refused one.
  bool passReady(vlq::MediaContext* ctx);

  std::shared_ptr<StitcherThread> stitcher_;
  vlq::MediaContext* context_ = nullptr;
  bool refused_ = false;
};
