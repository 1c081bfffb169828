#pragma once
// Joins the per-lens decode chains of a video pipe into one stream of frame
// sets, one per frame time of the group.
//
// Every lens thread puts its decoded frame into its slot of the current set and
// then waits until that slot is free again, so no lens runs ahead by more than
// the sets held here. The thread that completes a set checks every lens's frame
// against the group's clock, which starts at the earliest first frame and
// ticks at the group's frame rate: a late frame is dropped and its lens asked
// for the next one; an early frame waits for the next set while the lens's
// previous frame is repeated. No lens is the clock, so a lens that lacks frames
// (lens 0 as much as any) has them stood in for, and the video keeps every
// frame time. The frames of a set go on carrying the set's time. The first
// lens to reach the end of its stream ends the output.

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
  AVRational rate{0, 1};   // the rate its frames come at (vlq::ClipRate)
  bool variable = false;   // frames at irregular times: rate is their average
  float frame_rate = 0.f;  // rate in frames per second
  int64_t duration = 0;    // as the container states it, in time_base
};

class FrameSyncFilter : public vlq::MediaFilter<DecodedFrame, std::shared_ptr<DecodedFrameSet>> {
 public:
  explicit FrameSyncFilter(int source_count);
  ~FrameSyncFilter() override;

  // The lens whose time base the clock counts in and whose rate it ticks at
  // (unless its frames come at irregular times: then the first steady lens's
  // rate); -1 chooses the lens with the shortest stream on the first complete
  // set. Its frames are matched to the clock as every lens's are.
  void setReferenceIndex(int index);
  int referenceIndex() const;
  // The rate the group's clock ticks at (the builder's vlq::GroupFrameRate of
  // the group's clips, which the encoder is given too); unset, the same is
  // taken from the lenses' streams on the first complete set.
  void setClockRate(AVRational rate);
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
  // Sets the clock going at the earliest frame of `set`; with sync_mutex_ held.
  void startClock(const DecodedFrameSet& set);
  // The time of the set being judged, in the reference lens's time base.
  int64_t clockTime() const;
  float clockMs() const;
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
  // The group's clock: its rate, the frame (counted at that rate from time
  // 0) it started at and its offset from that frame's time (reference time
  // base), and the sets handed on since it started.
  bool clock_started_ = false;
  bool clock_rate_set_ = false;
  AVRational clock_rate_{30, 1};
  int64_t clock_frame_ = 0;
  int64_t clock_phase_ = 0;
  int64_t clock_ticks_ = 0;
};
