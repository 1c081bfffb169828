/*
 * Drives a `FrameSyncFilter` without files or decoders. `SyncRig` makes one stream per
 * `StreamSpec`, points a media context at each and puts a `RecordingStage` behind the filter. A
 * test initialises the lenses, calls the filter with `context(lens)` and frames from `MakeFrame`,
 * then reads what the stage recorded. The stage locks only inside its own calls, so its fields are
 * to be read once the lens threads are done.
 */
#pragma once
// A frame-synchronisation filter with six lens contexts on made-up streams and
// a stage behind it that records what reaches it.

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_toolbox/frame_util.h"
#include "media/framesyncfilter.h"

namespace sync_test {

using SetPtr = std::shared_ptr<DecodedFrameSet>;

// Records every call; answers Filter with `accept`.
class RecordingStage : public vlq::MediaSource<SetPtr> {
 public:
  bool Init(vlq::MediaContext* ctx) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++inits;
    return true;
  }
  void Notify(vlq::MediaContext* ctx, const vlq::MediaNotify& notify) override {
    std::lock_guard<std::mutex> lock(mutex);
    notices.push_back(notify.type);
  }
  bool Filter(vlq::MediaContext* ctx, const SetPtr& set) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Stored before `accept` is returned, so a refused set is recorded too.
    sets.push_back(set);
    return accept;
  }
  void Close(vlq::MediaContext* ctx) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++closes;
  }
  void Cancel(vlq::MediaContext* ctx) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++cancels;
  }

  std::mutex mutex;
  bool accept = true;
  int inits = 0;
  int closes = 0;
  int cancels = 0;
  std::vector<int> notices;
  std::vector<SetPtr> sets;
};

// By default one tick is a millisecond: a pts of 33 means 33 ms and the duration is 10 s.
struct StreamSpec {
  AVRational time_base{1, 1000};
  AVRational avg_frame_rate{30, 1};
  AVRational r_frame_rate{30, 1};
  int64_t duration = 10000;
};

class SyncRig {
 public:
  explicit SyncRig(std::vector<StreamSpec> specs, int timeBaseLens = 0)
      : format_(avformat_alloc_context(), [](AVFormatContext* f) { avformat_free_context(f); }) {
    const int count = static_cast<int>(specs.size());
    for (int i = 0; i < count; ++i) {
      // The stream belongs to `format_` and is freed with it; the context only borrows the
      // pointer.
      AVStream* stream = avformat_new_stream(format_.get(), nullptr);
      stream->time_base = specs[i].time_base;
      stream->avg_frame_rate = specs[i].avg_frame_rate;
      stream->r_frame_rate = specs[i].r_frame_rate;
      stream->duration = specs[i].duration;
      contexts_.emplace_back();
      contexts_.back().src_index = i;
      contexts_.back().input_stream = stream;
    }
    filter = std::make_shared<FrameSyncFilter>(count);
    filter->setTimeBaseLens(timeBaseLens);
    stage = std::make_shared<RecordingStage>();
    filter->next_filter_ = stage;
  }

  // Growing a deque at its end leaves existing elements in place, so these pointers hold for the
  // rig's lifetime.
  vlq::MediaContext* context(int lens) { return &contexts_[lens]; }
  int lenses() const { return static_cast<int>(contexts_.size()); }

  bool initAll() {
    bool ok = true;
    // `Init` stands before `&& ok` so that one failure does not skip the remaining lenses.
    for (auto& ctx : contexts_) ok = filter->Init(&ctx) && ok;
    return ok;
  }

  std::shared_ptr<FrameSyncFilter> filter;
  std::shared_ptr<RecordingStage> stage;

 private:
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format_;
  std::deque<vlq::MediaContext> contexts_;  // not movable: atomic cancel flag
};

// A small YUV 4:2:0 frame filled with `value` (every plane), at `pts`.
inline DecodedFrame MakeFrame(int64_t pts, uint8_t value) {
  auto frame = vlq::NewAVFrame(16, 8, AV_PIX_FMT_YUV420P, 32);
  for (int plane = 0; plane < 3; ++plane) {
    // In 4:2:0 the chroma planes have half the rows: 8 for luma, 4 for each chroma plane. The fill
    // uses `linesize`, so any row padding is set as well.
    const int rows = plane == 0 ? frame->height : frame->height / 2;
    std::memset(frame->data[plane], value, static_cast<size_t>(frame->linesize[plane]) * rows);
  }
  frame->pts = pts;
  return frame;
}

}  // namespace sync_test
