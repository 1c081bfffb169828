/*
 * Sits between the frame synchroniser and the next stage, feeding sets to a blending thread and
 * collecting its frames by polling. Finished frames are passed on from inside Filter and Close, on
 * the caller's thread, so the next stage is not called by the blending thread. A refusal by that
 * stage is remembered and ends the flow of frames.
 */
#include "media/queuestitchfilter.h"

#include <chrono>
#include <thread>

#include "llog.h"

namespace {
constexpr auto kLookInterval = std::chrono::milliseconds(10);
}  // namespace

bool QueueStitchFilter::Init(vlq::MediaContext* ctx) {
  context_ = ctx;
  stitcher_->setContext(ctx);
  // The picture size and format must be in place before the next stage's Init, which runs last and
  // may read them.
  AVCodecParameters* par = ctx->output_stream.codecpar.get();
  if (par != nullptr) {
    const StitchParam& param = stitcher_->parameters();
    par->width = param.output.width;
    par->height = param.output.height;
    par->format = AV_PIX_FMT_NV12;
  }
  return next_filter_->Init(ctx);
}

void QueueStitchFilter::Notify(vlq::MediaContext* ctx, const vlq::MediaNotify& notify) {
  if (notify.type == vlq::MediaNotify::kFirstVideoTimestamp && notify.data.type() == typeid(long long)) {
    const long long dts = notify.data.as<long long>();
    stitcher_->setFirstVideoTimestamp(dts);
    LLOG(INFO) << "get first frame dts:" << dts;
  }
  next_filter_->Notify(ctx, notify);
}

bool QueueStitchFilter::passReady(vlq::MediaContext* ctx) {
  // Frames go on with the context Init saw, as the encoder and sink expect.
  vlq::MediaContext* out_ctx = context_ ? context_ : ctx;
  // A frame has left the queue before it is offered, so a refused one is not offered again.
  while (auto frame = stitcher_->popFrontOutFrame()) {
    if (!next_filter_->Filter(out_ctx, frame)) {
      refused_ = true;
      return false;
    }
  }
  return true;
}

bool QueueStitchFilter::Filter(vlq::MediaContext* ctx, const std::shared_ptr<DecodedFrameSet>& set) {
  if (!set || set->frames.empty()) return true;
  if (refused_) return false;
  if (stitcher_->failed()) {
    LLOG(ERROR) << "stitch thread cannot blend: frame set refused";
    return false;
  }
  stitcher_->push(set);
  // The thread starts with the first set. A first timestamp sent through Notify has to arrive
  // before that, since the first stitched frame uses it.
  if (!stitcher_->started()) {
    LLOG(INFO) << "start stitch thread";
    stitcher_->start();
  }
  // Finished frames go on while waiting, so the thread always has room to
  // put its next frame and the input queue keeps draining.
  while (static_cast<int>(stitcher_->inputSize()) >= stitcher_->bound()) {
    if (!passReady(ctx)) return false;
    if (stitcher_->failed()) {
      LLOG(ERROR) << "stitch thread cannot blend: frame set refused";
      return false;
    }
    // Cancelling is not a refusal, so the caller gets true although the set may never be blended.
    if (ctx->cancel) return true;
    std::this_thread::sleep_for(kLookInterval);
  }
  return passReady(ctx);
}

void QueueStitchFilter::Close(vlq::MediaContext* ctx) {
  LLOG(INFO) << "close queuestitchfilter";
  const bool cancelled = ctx->cancel || (context_ != nullptr && context_->cancel);
  // Ending also lifts the thread's limit on finished frames. Without that, the wait below could
  // last forever, as nothing is taken from the output queue until the thread is done.
  stitcher_->end(cancelled);
  while (!stitcher_->isDone()) std::this_thread::sleep_for(kLookInterval);
  LLOG(INFO) << "render finished";
  if (!cancelled && !refused_) passReady(ctx);
  LLOG(INFO) << "encode finished";
  next_filter_->Close(ctx);
}
