#pragma once
// Joins the per-lens decode chains of a video pipe into one stream of frame
// sets, matched by timestamp to a reference lens.
//
// Every lens thread puts its decoded frame into its slot of the current set and
// then waits until that slot is free again, so no lens runs ahead by more than
// the sets held here. The thread that completes a set checks it against the
// reference lens: a late frame is dropped and its lens asked for the next one;
// an early frame waits for the next set while the lens's previous frame is
// repeated. The first lens to reach the end of its stream ends the output.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

#include "editor/filter/media_filter.h"
#include "media/decoded_frame_set.h"

struct StreamInfo {
  AVRational time_base{0, 1};
  float frame_rate = 0.f;  // frames per second
  int64_t duration = 0;    // as the container states it, in time_base

  // How far (ms) a lens may stray from the reference before it is corrected.
  float toleranceMs() const { return 1000.f / frame_rate; }
};

class FrameSyncFilter : public vlq::MediaFilter<DecodedFrame, std::shared_ptr<DecodedFrameSet>> {
 public:
  explicit FrameSyncFilter(int source_count);
  ~FrameSyncFilter() override;

  // The lens the others are matched to; -1 chooses the lens with the shortest
  // stream on the first complete set.
  void setReferenceIndex(int index);
  int referenceIndex() const;
  // The record Init made for a lens, or null.
  std::shared_ptr<StreamInfo> streamInfo(int index) const;

  bool Init(vlq::MediaContext* ctx) override;
  void Notify(vlq::MediaContext* ctx, const vlq::MediaNotify& notify) override;
  // True when the frame was taken (or dropped because the output has ended);
  // false when the next stage refused the set this call completed.
  bool Filter(vlq::MediaContext* ctx, const DecodedFrame& frame) override;
  void Close(vlq::MediaContext* ctx) override;
  void Cancel(vlq::MediaContext* ctx) override;

  // Wakes every waiting lens thread.
  void notify_all();

 private:
  bool syncFrame(vlq::MediaContext* ctx, const DecodedFrame& frame);
  // True when the set may go out; false when late frames were dropped from it.
  // Called with sync_mutex_ held.
  bool timeBasedFrameSync(const std::shared_ptr<DecodedFrameSet>& set);
  void selectReferenceFrameIndex();
  float frameTimeMs(int index, const DecodedFrame& frame) const;
  static bool slotHoldsFrame(const DecodedFrameSet& set, int index);

  const int source_count_;
  mutable std::mutex sync_mutex_;
  std::vector<std::condition_variable> slot_conditions_;
  std::shared_ptr<DecodedFrameSet> next_set_;
  std::shared_ptr<DecodedFrameSet> current_set_;
  std::shared_ptr<DecodedFrameSet> previous_set_;
  std::mutex output_mutex_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
  std::vector<std::shared_ptr<StreamInfo>> stream_infos_;
  int reference_index_ = -1;
  bool initialised_ = false;
};
