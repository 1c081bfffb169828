#pragma once
// Joins the per-lens decode chains of a video pipe into one stream of frame
// sets, one per frame time of the group.
//
// The group's clock starts at the earliest first frame and ticks at the
// group's frame rate. For each of its times every lens gives the picture
// nearest that time: its latest frame before it or its first at or after it
// (the earlier of two about as near), whatever the gaps between its frames,
// their jitter or the pace of its camera's clock. A lens thread hands in its
// frame and waits while that frame lies at or after the clock's time; once
// the clock has passed it, the frame is kept as the lens's latest before the
// clock and the lens is asked for its next. No lens is the clock, so a lens
// that lacks frames (lens 0 as much as any) has its nearest frame stand in,
// and the video keeps every frame time. The frames of a set carry the set's
// time. The output ends where a lens that has ended has had no picture for a
// frame.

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
  // when no clock rate is set (unless its frames come at irregular times:
  // then the first steady lens's rate); -1 chooses the lens with the shortest
  // stream on the first complete set. It is no clock: its frames are matched
  // to the clock as every lens's are.
  void setTimeBaseLens(int index);
  int timeBaseLens() const;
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
  // How many lens threads wait in Filter for the clock to pass their frame.
  int waitingLenses() const;

 private:
  // A lens's frame with its own time (seconds on the group's clock), which
  // the frame's pts no longer shows once it has gone out in a set.
  struct Picture {
    DecodedFrame frame;
    double time = 0;
    bool out = false;  // has gone out in a set: a second use is a copy
  };

  bool syncFrame(vlq::MediaContext* ctx, const DecodedFrame& frame);
  // Hands on every set whose lenses all have their picture, with
  // sync_mutex_ held. False when the next stage refused a set.
  bool emitReadySets(vlq::MediaContext* ctx);
  void chooseTimeBaseLens();
  // Sets the clock going at the earliest waiting frame; with sync_mutex_ held.
  void startClock();
  // The time of the set being judged, in the time base lens's time base.
  int64_t clockTime() const;
  double clockSeconds() const;
  double period() const;
  double frameSeconds(int index, const DecodedFrame& frame) const;
  // The picture lens `index` gives for the clock's time; null when it has
  // ended without one near it.
  Picture* nearestPicture(int index);

  const int source_count_;
  mutable std::mutex sync_mutex_;
  std::vector<std::condition_variable> slot_conditions_;
  // Per lens: the frame handed in and waited on (at or after the clock's
  // time), and its latest frame before the clock's time.
  std::vector<Picture> waiting_;
  std::vector<Picture> before_;
  std::vector<bool> lens_ended_;
  std::mutex output_mutex_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
  std::vector<std::shared_ptr<StreamInfo>> stream_infos_;
  int time_base_lens_ = -1;
  int waiting_lenses_ = 0;  // under sync_mutex_
  bool initialised_ = false;
  // The group's clock: its rate, the frame (counted at that rate from time
  // 0) it started at and its offset from that frame's time (in the time base
  // lens's time base), and the sets handed on since it started.
  bool clock_started_ = false;
  bool clock_rate_set_ = false;
  AVRational clock_rate_{30, 1};
  int64_t clock_frame_ = 0;
  int64_t clock_phase_ = 0;
  int64_t clock_ticks_ = 0;
};
