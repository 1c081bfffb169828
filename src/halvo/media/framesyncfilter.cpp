#include "media/framesyncfilter.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include "av_toolbox/clip_rate.h"
#include "av_toolbox/frame_util.h"
#include "llog.h"

namespace {

// What two times rounded to whole milliseconds may be off by, and a little
// more: a frame this near the clock's time is at it, and of two frames about
// as near, the earlier is taken (a lens half a frame off would otherwise
// take its earlier and later frame in turn, as its times round).
constexpr double kRounding = 0.0015;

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
      waiting_(source_count),
      before_(source_count),
      lens_ended_(source_count, false),
      stream_infos_(source_count) {}

FrameSyncFilter::~FrameSyncFilter() = default;

void FrameSyncFilter::setTimeBaseLens(int index) {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  if (index < -1 || index >= source_count_) {
    LLOG(ERROR) << "framesync: time base lens " << index << " outside the " << source_count_ << " lenses";
    return;
  }
  time_base_lens_ = index;
}

void FrameSyncFilter::setClockRate(AVRational rate) {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  if (rate.num <= 0 || rate.den <= 0) return;
  clock_rate_ = rate;
  clock_rate_set_ = true;
}

int FrameSyncFilter::timeBaseLens() const {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  return time_base_lens_;
}

int FrameSyncFilter::waitingLenses() const {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  return waiting_lenses_;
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
  const int k = ctx->src_index;
  if (notify.type == vlq::MediaNotify::kEndOfStream && k >= 0 && k < source_count_) {
    // The lens's last frame may still be the nearest for the clock's next
    // time: the sets it completes go out before the notice.
    std::unique_lock<std::mutex> lock(sync_mutex_);
    lens_ended_[k] = true;
    bool initialised = true;
    for (const auto& info : stream_infos_) initialised = initialised && info != nullptr;
    // A lens that gave no frame at all has none for any time.
    if (before_[k].frame == nullptr && waiting_[k].frame == nullptr) ended_ = true;
    if (!closed_ && !ended_ && initialised) emitReadySets(ctx);
  }
  next_filter_->Notify(ctx, notify);
  if (ended_) notify_all();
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

bool FrameSyncFilter::syncFrame(vlq::MediaContext* ctx, const DecodedFrame& frame) {
  const int k = ctx->src_index;
  std::unique_lock<std::mutex> lock(sync_mutex_);
  if (k < 0 || k >= source_count_) {
    LLOG(ERROR) << "framesync: frame from source " << k << " outside the " << source_count_ << " lenses dropped";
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
  if (waiting_[k].frame != nullptr) {
    LLOG(ERROR) << "framesync: source " << k << " delivered a frame while its last one waits; dropped";
    return true;
  }
  waiting_[k] = Picture{frame, frameSeconds(k, frame), false};
  const bool result = emitReadySets(ctx);
  if (ended_) {
    for (auto& condition : slot_conditions_) condition.notify_all();
  }
  ++waiting_lenses_;
  slot_conditions_[k].wait(lock, [&] { return closed_ || ended_ || waiting_[k].frame == nullptr; });
  --waiting_lenses_;
  return result;
}

double FrameSyncFilter::frameSeconds(int index, const DecodedFrame& frame) const {
  return static_cast<double>(frame->pts) * av_q2d(stream_infos_[index]->time_base);
}

int64_t FrameSyncFilter::clockTime() const {
  const AVRational base = stream_infos_[time_base_lens_]->time_base;
  return av_rescale_q(clock_frame_ + clock_ticks_, av_inv_q(clock_rate_), base) + clock_phase_;
}

double FrameSyncFilter::clockSeconds() const {
  // Exact, not rounded to the time base lens's time base (a millisecond in
  // Matroska): the nearer of two frames may be nearer by little more.
  return static_cast<double>(clock_frame_ + clock_ticks_) / av_q2d(clock_rate_) +
         static_cast<double>(clock_phase_) * av_q2d(stream_infos_[time_base_lens_]->time_base);
}

double FrameSyncFilter::period() const { return 1 / av_q2d(clock_rate_); }

void FrameSyncFilter::startClock() {
  const AVRational base = stream_infos_[time_base_lens_]->time_base;
  bool any = false;
  int64_t earliest = 0;
  for (int i = 0; i < source_count_; ++i) {
    if (!waiting_[i].frame) continue;
    const int64_t t = av_rescale_q(waiting_[i].frame->pts, stream_infos_[i]->time_base, base);
    if (!any || t < earliest) earliest = t;
    any = true;
  }
  if (!clock_started_) {
    clock_started_ = true;
    // A lens of irregular frame times ticks at no rate of its own: the first
    // steady lens gives the clock's.
    if (!clock_rate_set_) {
      std::vector<vlq::ClipRate> rates;
      for (const auto& info : stream_infos_) rates.push_back(vlq::ClipRate{info->rate, info->variable});
      const AVRational rate = vlq::GroupFrameRate(rates, static_cast<size_t>(time_base_lens_));
      if (rate.num > 0 && rate.den > 0) clock_rate_ = rate;
    }
  }
  // Counted in frames from time 0, so that the clock's times are the clips'
  // own (rounded as theirs were) when their frames lie on that count.
  clock_frame_ = av_rescale_q(earliest, base, av_inv_q(clock_rate_));
  clock_phase_ = earliest - av_rescale_q(clock_frame_, av_inv_q(clock_rate_), base);
  clock_ticks_ = 0;
}

FrameSyncFilter::Picture* FrameSyncFilter::nearestPicture(int index) {
  const double now = clockSeconds();
  Picture& before = before_[index];
  Picture& waiting = waiting_[index];
  if (!waiting.frame) {
    // An ended lens's last frame lasts a frame, as every frame lasts until
    // the next: it stands for the times within a period (less the rounding)
    // after it; after that the lens has no picture.
    if (before.frame && now - before.time < period() - kRounding) return &before;
    return nullptr;
  }
  if (!before.frame || waiting.time - now < now - before.time - kRounding) return &waiting;
  return &before;
}

bool FrameSyncFilter::emitReadySets(vlq::MediaContext* ctx) {
  bool result = true;
  while (!closed_ && !ended_) {
    for (int i = 0; i < source_count_; ++i) {
      if (!waiting_[i].frame && !lens_ended_[i]) return result;
    }
    if (time_base_lens_ < 0) chooseTimeBaseLens();
    if (!clock_started_) {
      bool any = false;
      for (const auto& picture : waiting_) any = any || picture.frame != nullptr;
      if (!any) {
        ended_ = true;
        break;
      }
      startClock();
    }
    double now = clockSeconds();
    // Every waiting frame is more than a period ahead: no clip has a frame
    // at this time (they all skip it, or their times jump ahead). The clock
    // goes on from the earliest frame rather than make up frames no lens
    // holds.
    bool allAhead = true;
    for (int i = 0; i < source_count_ && allAhead; ++i) {
      allAhead = waiting_[i].frame && waiting_[i].time - now > period() - kRounding;
    }
    if (allAhead) {
      startClock();
      now = clockSeconds();
    }
    // A frame the clock has passed is the lens's latest before it: kept, and
    // the lens asked for its next, which may be nearer.
    bool asked = false;
    for (int i = 0; i < source_count_; ++i) {
      if (!waiting_[i].frame || waiting_[i].time >= now - kRounding) continue;
      if (before_[i].frame && !before_[i].out) LLOG(INFO) << "discard frame,index:" << i;
      before_[i] = waiting_[i];
      waiting_[i] = Picture();
      slot_conditions_[i].notify_one();
      asked = true;
    }
    if (asked) continue;

    std::vector<Picture*> pictures(source_count_);
    for (int i = 0; i < source_count_; ++i) {
      pictures[i] = nearestPicture(i);
      if (pictures[i] == nullptr) {
        // An ended lens has no picture for this time: the video ends here.
        ended_ = true;
        return result;
      }
    }
    auto set = std::make_shared<DecodedFrameSet>(source_count_);
    const int64_t time = clockTime();
    const AVRational clock_base = stream_infos_[time_base_lens_]->time_base;
    for (int i = 0; i < source_count_; ++i) {
      Picture* picture = pictures[i];
      DecodedFrame frame = picture->frame;
      if (picture->out) {
        // Gone out before: the set's time goes on a copy of its own.
        frame = CopyFrame(picture->frame);
        LLOG(INFO) << "copy previous frame,index:" << i;
      }
      picture->out = true;
      // The set stands for the clock's time: the video's times follow the
      // group's rate, not the frames' own.
      frame->pts = av_rescale_q(time, clock_base, stream_infos_[i]->time_base);
      set->addFrameAt(i, frame);
    }
    ++clock_ticks_;
    // A refused set is reported to this lens; the others' frames the clock
    // has now passed still free their threads.
    std::lock_guard<std::mutex> output_lock(output_mutex_);
    if (!closed_ && !next_filter_->Filter(ctx, set)) result = false;
  }
  return result;
}

void FrameSyncFilter::chooseTimeBaseLens() {
  time_base_lens_ = 0;
  for (int i = 0; i < source_count_; ++i) {
    if (stream_infos_[i] && stream_infos_[time_base_lens_] &&
        stream_infos_[i]->duration < stream_infos_[time_base_lens_]->duration) {
      time_base_lens_ = i;
    }
  }
  // The line's words are the host's, from when this lens was the clock.
  LLOG(INFO) << "reference index selected:" << time_base_lens_;
}
