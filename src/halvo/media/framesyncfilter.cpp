#include "media/framesyncfilter.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include "av_toolbox/clip_rate.h"
#include "av_toolbox/frame_util.h"
#include "llog.h"

namespace {

// What comparing two times rounded to whole milliseconds may be off by, and a
// little more.
constexpr float kRoundingMs = 1.5f;

// The rate the stream's frames come at: its nominal rate, which a camera that
// dropped frames keeps, or the average of frames at irregular times. A stream
// without either takes 30, so the tolerance stays finite.
vlq::ClipRate StreamFrameRate(const AVStream* stream, int index) {
  vlq::ClipRate rate = vlq::ClipRateOf(*stream);
  if (!rate.known()) {
    LLOG(WARNING) << "framesync: stream " << index << " has no frame rate, assuming 30";
    rate.rate = AVRational{30, 1};
  }
  return rate;
}

// A picture of its own with the same pixels and properties. A hardware frame
// gets no picture buffer from FFmpeg, so it is repeated by reference instead.
DecodedFrame CopyFrame(const DecodedFrame& frame) {
  const auto* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) return vlq::CloneAVFrame(frame);
  auto copy = vlq::NewAVFrame(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), 32);
  av_frame_copy_props(copy.get(), frame.get());
  av_frame_copy(copy.get(), frame.get());
  return copy;
}

}  // namespace

FrameSyncFilter::FrameSyncFilter(int source_count)
    : source_count_(source_count),
      slot_conditions_(source_count),
      next_set_(std::make_shared<DecodedFrameSet>(source_count)),
      current_set_(std::make_shared<DecodedFrameSet>(source_count)),
      previous_set_(std::make_shared<DecodedFrameSet>(source_count)),
      stream_infos_(source_count) {}

FrameSyncFilter::~FrameSyncFilter() = default;

void FrameSyncFilter::setReferenceIndex(int index) {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  if (index < -1 || index >= source_count_) {
    LLOG(ERROR) << "framesync: reference index " << index << " outside the " << source_count_ << " lenses";
    return;
  }
  reference_index_ = index;
}

void FrameSyncFilter::setClockRate(AVRational rate) {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  if (rate.num <= 0 || rate.den <= 0) return;
  clock_rate_ = rate;
  clock_rate_set_ = true;
}

int FrameSyncFilter::referenceIndex() const {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  return reference_index_;
}

std::shared_ptr<StreamInfo> FrameSyncFilter::streamInfo(int index) const {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  if (index < 0 || index >= source_count_) return nullptr;
  return stream_infos_[index];
}

bool FrameSyncFilter::Init(vlq::MediaContext* ctx) {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  LLOG(INFO) << "framesync filter:" << ctx->src_index;
  const int index = ctx->src_index;
  if (index < 0 || index >= source_count_) {
    LLOG(ERROR) << "framesync: source index " << index << " outside the " << source_count_ << " lenses";
    return false;
  }
  if (ctx->input_stream == nullptr) {
    LLOG(ERROR) << "framesync: source " << index << " has no input stream";
    return false;
  }
  auto info = std::make_shared<StreamInfo>();
  info->time_base = ctx->input_stream->time_base;
  const vlq::ClipRate rate = StreamFrameRate(ctx->input_stream, index);
  info->rate = rate.rate;
  info->variable = rate.variable;
  info->frame_rate = static_cast<float>(rate.fps());
  info->duration = ctx->input_stream->duration;
  stream_infos_[index] = info;
  if (initialised_) return true;
  initialised_ = true;
  return next_filter_->Init(ctx);
}

void FrameSyncFilter::Notify(vlq::MediaContext* ctx, const vlq::MediaNotify& notify) {
  next_filter_->Notify(ctx, notify);
  if (notify.type == vlq::MediaNotify::kEndOfStream) {
    ended_ = true;
    notify_all();
  }
}

bool FrameSyncFilter::Filter(vlq::MediaContext* ctx, const DecodedFrame& frame) {
  if (closed_ || ended_) return true;
  return syncFrame(ctx, frame);
}

void FrameSyncFilter::Close(vlq::MediaContext* ctx) {
  {
    std::lock_guard<std::mutex> lock(output_mutex_);
    if (closed_) return;
    next_filter_->Close(ctx);
    LLOG(INFO) << "close framesync filter";
    closed_ = true;
    ended_ = true;
  }
  // Outside the output lock: the lens threads take the sync lock before the
  // output lock, so waking them under it would invert that order.
  notify_all();
}

void FrameSyncFilter::Cancel(vlq::MediaContext* ctx) {
  next_filter_->Cancel(ctx);
  ended_ = true;
  notify_all();
}

void FrameSyncFilter::notify_all() {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  LLOG(INFO) << "notify all";
  for (auto& condition : slot_conditions_) condition.notify_all();
}

bool FrameSyncFilter::slotHoldsFrame(const DecodedFrameSet& set, int index) {
  return set.filled[index] && set.frames[index] != nullptr;
}

bool FrameSyncFilter::syncFrame(vlq::MediaContext* ctx, const DecodedFrame& frame) {
  const int k = ctx->src_index;
  std::unique_lock<std::mutex> lock(sync_mutex_);
  if (k < 0 || k >= source_count_) {
    current_set_->addFrameAt(k, frame);  // logs the bad index
    return true;
  }
  if (!frame) {
    LLOG(ERROR) << "framesync: empty frame from source " << k << " dropped";
    return true;
  }
  if (!stream_infos_[k]) {
    LLOG(ERROR) << "framesync: frame from source " << k << " before its Init";
    return false;
  }
  // Every lens is initialised before the first frame flows: one that was not
  // has no video chain and would be waited for forever.
  for (int i = 0; i < source_count_; ++i) {
    if (!stream_infos_[i]) {
      LLOG(ERROR) << "framesync: source " << i << " delivers no video; no frame set can be completed";
      return false;
    }
  }
  current_set_->addFrameAt(k, frame);

  bool result = true;
  bool complete = true;
  for (int i = 0; i < source_count_; ++i) complete = complete && current_set_->filled[i];
  if (complete && timeBasedFrameSync(current_set_)) {
    // The set stands for the clock's time: a repeated frame does not keep
    // the time it had, and the video's times follow the group's rate.
    const int64_t time = clockTime();
    const AVRational clock_base = stream_infos_[reference_index_]->time_base;
    for (int i = 0; i < source_count_; ++i) {
      current_set_->frames[i]->pts = av_rescale_q(time, clock_base, stream_infos_[i]->time_base);
    }
    ++clock_ticks_;
    previous_set_ = current_set_;
    current_set_ = next_set_;
    next_set_ = std::make_shared<DecodedFrameSet>(source_count_);
    for (int i = 0; i < source_count_; ++i) {
      if (i != k && !slotHoldsFrame(*current_set_, i)) slot_conditions_[i].notify_one();
    }
    std::lock_guard<std::mutex> output_lock(output_mutex_);
    if (!closed_) result = next_filter_->Filter(ctx, previous_set_);
  }

  slot_conditions_[k].wait(lock, [&] { return closed_ || ended_ || !slotHoldsFrame(*current_set_, k); });
  return result;
}

float FrameSyncFilter::frameTimeMs(int index, const DecodedFrame& frame) const {
  return static_cast<float>(av_rescale_q(frame->pts, stream_infos_[index]->time_base, AVRational{1, 1000}));
}

int64_t FrameSyncFilter::clockTime() const {
  const AVRational base = stream_infos_[reference_index_]->time_base;
  return av_rescale_q(clock_frame_ + clock_ticks_, av_inv_q(clock_rate_), base) + clock_phase_;
}

float FrameSyncFilter::clockMs() const {
  return static_cast<float>(
      av_rescale_q(clockTime(), stream_infos_[reference_index_]->time_base, AVRational{1, 1000}));
}

void FrameSyncFilter::startClock(const DecodedFrameSet& set) {
  const AVRational base = stream_infos_[reference_index_]->time_base;
  int64_t earliest = 0;
  for (int i = 0; i < source_count_; ++i) {
    const int64_t t = av_rescale_q(set.frames[i]->pts, stream_infos_[i]->time_base, base);
    if (i == 0 || t < earliest) earliest = t;
  }
  if (!clock_started_) {
    clock_started_ = true;
    // A lens of irregular frame times ticks at no rate of its own: the first
    // steady lens gives the clock's.
    if (!clock_rate_set_) {
      std::vector<vlq::ClipRate> rates;
      for (const auto& info : stream_infos_) rates.push_back(vlq::ClipRate{info->rate, info->variable});
      const AVRational rate = vlq::GroupFrameRate(rates, static_cast<size_t>(reference_index_));
      if (rate.num > 0 && rate.den > 0) clock_rate_ = rate;
    }
  }
  // Counted in frames from time 0, so that the clock's times are the clips'
  // own (rounded as theirs were) when their frames lie on that count.
  clock_frame_ = av_rescale_q(earliest, base, av_inv_q(clock_rate_));
  clock_phase_ = earliest - av_rescale_q(clock_frame_, av_inv_q(clock_rate_), base);
  clock_ticks_ = 0;
}

bool FrameSyncFilter::timeBasedFrameSync(const std::shared_ptr<DecodedFrameSet>& set) {
  if (reference_index_ < 0) selectReferenceFrameIndex();
  if (!clock_started_) startClock(*set);
  // A frame a whole period from the clock's time lies on the time before or
  // after: it belongs there, or a lens that lacked (or doubled) a frame would
  // stay a frame off for the rest of the clip. Times in whole milliseconds are
  // each up to half of one off, so a period may look a millisecond shorter.
  const float d = 1000.f / static_cast<float>(av_q2d(clock_rate_)) - kRoundingMs;
  float R = clockMs();
  // Every lens's frame is early: no clip has a frame at this time (they all
  // skip it, or their times jump ahead). The clock goes on from the earliest
  // frame rather than make up frames no lens holds.
  bool allEarly = true;
  for (int i = 0; i < source_count_ && allEarly; ++i) allEarly = frameTimeMs(i, set->frames[i]) - d > R;
  if (allEarly) {
    startClock(*set);
    R = clockMs();
  }

  // Late frames first: a set that still waits for a lens must not have moved
  // or repeated anything yet, or the repeat would itself be judged (and
  // dropped) on the next pass and its lens would deliver out of order.
  bool result = true;
  for (int i = 0; i < source_count_; ++i) {
    const float t = frameTimeMs(i, set->frames[i]);
    if (R > t + d) {
      {
        std::lock_guard<std::mutex> set_lock(set->mutex);
        set->frames[i].reset();
        set->filled[i] = false;
      }
      LLOG(INFO) << "discard frame,index:" << i;
      slot_conditions_[i].notify_one();
      result = false;
    }
  }
  if (!result) return false;

  for (int i = 0; i < source_count_; ++i) {
    const float t = frameTimeMs(i, set->frames[i]);
    if (!(t - d > R) || !slotHoldsFrame(*previous_set_, i)) continue;
    DecodedFrame repeat = CopyFrame(previous_set_->frames[i]);
    {
      std::lock_guard<std::mutex> next_lock(next_set_->mutex);
      next_set_->frames[i] = set->frames[i];
      next_set_->filled[i] = true;
    }
    {
      std::lock_guard<std::mutex> set_lock(set->mutex);
      set->frames[i] = repeat;
    }
    LLOG(INFO) << "copy previous frame,index:" << i;
  }
  return true;
}

void FrameSyncFilter::selectReferenceFrameIndex() {
  reference_index_ = 0;
  for (int i = 0; i < source_count_; ++i) {
    if (stream_infos_[i] && stream_infos_[reference_index_] &&
        stream_infos_[i]->duration < stream_infos_[reference_index_]->duration) {
      reference_index_ = i;
    }
  }
  LLOG(INFO) << "reference index selected:" << reference_index_;
}
