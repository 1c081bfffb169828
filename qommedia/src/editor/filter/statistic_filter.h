/*
 * Counts items over a window of at least one second and works out the rate only when an item
 * arrives, so a stalled stream leaves the last rate standing. Init, Notify, Filter and Close each
 * run on the caller's thread and go on to the next filter, which must be set before Init.
 */
#pragma once
// Passes every item on unchanged and logs, about once a second, how many items
// per second went through, and the notices it sees.

#include <chrono>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "editor/filter/media_filter.h"
#include "llog.h"

namespace vlq {

// `Clock` is the steady clock; tests step one of their own.
template <typename T, typename Clock = std::chrono::steady_clock>
class StatisticFilter : public MediaFilter<T, T> {
 public:
  bool Init(MediaContext* ctx) override {
    start_time_ = Clock::now();
    return this->next_filter_->Init(ctx);
  }

  // Types without a case of their own are not logged but still go down the chain.
  void Notify(MediaContext* ctx, const MediaNotify& notify) override {
    switch (notify.type) {
      case MediaNotify::kEndOfStream:
        LLOG(VERBOSE) << "src index " << ctx->src_index << " notify eof.";
        break;
      case MediaNotify::kFirstVideoTimestamp: {
        const long long ms = ToMilliseconds(ctx, notify.data.as<long long>());
        LLOG(VERBOSE) << "src index " << ctx->src_index << ",notify first video pkt dts in ms:" << ms;
        break;
      }
      case MediaNotify::kFirstAudioTimestamp: {
        const long long ms = ToMilliseconds(ctx, notify.data.as<long long>());
        LLOG(VERBOSE) << "src index " << ctx->src_index << ",notify first audio pkt dts in ms:" << ms;
        break;
      }
      default:
        break;
    }
    this->next_filter_->Notify(ctx, notify);
  }

  bool Filter(MediaContext* ctx, const T& item) override {
    ++frame_count_;
    const auto elapsed = Clock::now() - start_time_;
    if (elapsed >= std::chrono::seconds(1)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      // The window is at least 1000 ms here, so the divisor cannot be zero. The item that ends the
      // window is counted in it: 31 items in 1240 ms give 25.0.
      frame_rate_ = frame_count_ * 1000.0 / static_cast<double>(ms);
      start_time_ = Clock::now();
      frame_count_ = 0;
      LLOG(VERBOSE) << "src index " << ctx->src_index << ", fps:" << frame_rate_;
    }
    return this->next_filter_->Filter(ctx, item);
  }

  void Close(MediaContext* ctx) override { this->next_filter_->Close(ctx); }

  double frame_rate() const { return frame_rate_; }

 private:
  static long long ToMilliseconds(MediaContext* ctx, long long value) {
    // With no input stream there is no time base to scale by, so the value is returned as it came.
    // Otherwise 3003 in a 1/90000 time base becomes 33.
    if (ctx->input_stream == nullptr) return value;
    return av_rescale_q(value, ctx->input_stream->time_base, AVRational{1, 1000});
  }

  int frame_count_ = 0;
  double frame_rate_ = 0;
  typename Clock::time_point start_time_ = Clock::now();
};

}  // namespace vlq
