#include "media/framesyncfilter.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include "av_toolbox/frame_util.h"
#include "llog.h"

namespace {

// Average frame rate; a stream without one (some containers leave it unset)
// falls back to its real frame rate, else to 30, so the tolerance stays finite.
float StreamFrameRate(const AVStream* stream, int index) {
  const AVRational avg = stream->avg_frame_rate;
  if (avg.num > 0 && avg.den > 0) return static_cast<float>(avg.num) / static_cast<float>(avg.den);
  const AVRational real = stream->r_frame_rate;
  if (real.num > 0 && real.den > 0) {
    const float rate = static_cast<float>(real.num) / static_cast<float>(real.den);
    LLOG(WARNING) << "framesync: stream " << index << " has no average frame rate, using its real frame rate "
                  << rate;
    return rate;
  }
  LLOG(WARNING) << "framesync: stream " << index << " has no frame rate, assuming 30";
  return 30.f;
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
  info->frame_rate = StreamFrameRate(ctx->input_stream, index);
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

bool FrameSyncFilter::timeBasedFrameSync(const std::shared_ptr<DecodedFrameSet>& set) {
  if (reference_index_ < 0) selectReferenceFrameIndex();
  const int ref = reference_index_;
  const float R = frameTimeMs(ref, set->frames[ref]);
  const float d = stream_infos_[ref]->toleranceMs();

  // Late frames first: a set that still waits for a lens must not have moved
  // or repeated anything yet, or the repeat would itself be judged (and
  // dropped) on the next pass and its lens would deliver out of order.
  bool result = true;
  for (int i = 0; i < source_count_; ++i) {
    if (i == ref) continue;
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
    if (i == ref) continue;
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
