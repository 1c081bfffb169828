#include "editor/filter/decode_filter.h"

#include <pthread.h>
#include <new>

#include <string>

#include "av_toolbox/codec_util.h"
#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/frame_util.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"

namespace vlq {

DecodeFilter::~DecodeFilter() {
  decoder_.reset();
  dec_ctx_.reset();
}

bool DecodeFilter::Init(MediaContext* ctx) {
  LLOG_CHECK(next_filter_ != nullptr);
  const bool opened = use_hardware_ ? InitHardwareDecoder(ctx) : InitSoftwareDecoder(ctx);
  if (!opened) return false;
  LLOG_CHECK(avcodec_parameters_from_context(ctx->output_stream.codecpar.get(), dec_ctx_.get()) >= 0);
  return next_filter_->Init(ctx);
}

bool DecodeFilter::InitHardwareDecoder(MediaContext* ctx) {
  AVStream* stream = ctx->input_stream;
  LLOG_CHECK(stream != nullptr);
  use_hardware_ = true;
  dec_ctx_ = NewAVHwaccelDecodeContextFromID(stream->codecpar->codec_id, private_frames_);
  if (!dec_ctx_) {
    LLOG(VERBOSE) << "find hwaccel ctx failed.";
    WarnSoftwareDecoding(std::string("there is no hardware decoder for ") +
                         avcodec_get_name(stream->codecpar->codec_id) + " here");
    return InitSoftwareDecoder(ctx);
  }
  LLOG(VERBOSE) << "to use hwaccel decoder:" << dec_ctx_->codec->name;
  // The copy would replace the hardware pixel format the context asks for.
  const AVPixelFormat pix_fmt = dec_ctx_->pix_fmt;
  avcodec_parameters_to_context(dec_ctx_.get(), stream->codecpar);
  dec_ctx_->pix_fmt = pix_fmt;
  decoder_ = std::make_unique<Decoder>(dec_ctx_);
  const int ret = decoder_->Open();
  if (ret < 0) {
    LLOG(WARNING) << "open hwaccel decoder failed.";
    return false;
  }
  if (!private_frames_ && dec_ctx_->hw_frames_ctx != nullptr) {
    LLOG(VERBOSE) << "set decode hw_frame_ctx.";
    ctx->dec_hw_frames_ctx = av_buffer_ref(dec_ctx_->hw_frames_ctx);
  }
  return true;
}

bool DecodeFilter::InitSoftwareDecoder(MediaContext* ctx) {
  AVStream* stream = ctx->input_stream;
  LLOG_CHECK(stream != nullptr);
  use_hardware_ = false;
  dec_ctx_ = NewAVDecodeContextFromID(stream->codecpar->codec_id);
  if (!dec_ctx_) return false;
  LLOG(VERBOSE) << "change to decoder:" << dec_ctx_->codec->name;
  if (threads_ >= 0) dec_ctx_->thread_count = threads_;
  // Frame threads lose a picture's decode_error_flags at random (FFmpeg 5.1),
  // and those flags are how a damaged clip is told from a clean one.
  dec_ctx_->thread_type = FF_THREAD_SLICE;
  LLOG_CHECK(avcodec_parameters_to_context(dec_ctx_.get(), stream->codecpar) == 0);
  decoder_ = std::make_unique<Decoder>(dec_ctx_);
  if (decoder_->Open() < 0) {
    LLOG(INFO) << "open soft decoder failed.";
    return false;
  }
  return true;
}

bool DecodeFilter::PassReadyPictures(MediaContext* ctx) {
  for (;;) {
    std::shared_ptr<AVFrame> frame;
    int ret;
    {
      StageClock::Section section(clock_);
      ret = decoder_->ReceiveFrame(frame);
    }
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    clock_.AddItem();
    if (ret < 0) {
      ctx->status = MediaContext::kDecoderError;
      return false;
    }
    if (Damaged(ctx, *frame)) return false;
    if (!Shown(ctx, *frame)) continue;
    if (!next_filter_->Filter(ctx, frame)) return false;
  }
}

bool DecodeFilter::Shown(const MediaContext* ctx, const AVFrame& frame) {
  const int64_t pts = frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) return true;
  if (ctx->shown_from != AV_NOPTS_VALUE && pts < ctx->shown_from) return false;
  return ctx->shown_until == AV_NOPTS_VALUE || pts < ctx->shown_until;
}

bool DecodeFilter::Damaged(MediaContext* ctx, const AVFrame& frame) {
  // A picture the decoder had to conceal or guess is not the recording:
  // stitching it would report a broken panorama as a success.
  if (frame.decode_error_flags == 0 && !(frame.flags & AV_FRAME_FLAG_CORRUPT)) return false;
  // A table the decoder could not allocate also leaves a concealed picture:
  // with a memory limit used up, that was memory, not the clip.
  if (MemoryNearlyFull()) throw std::bad_alloc();
  LLOG(ERROR) << "damaged clip " << ctx->source_path << ": the picture at "
              << ClipSeconds(ctx, frame.best_effort_timestamp) << " s does not decode cleanly (decode error flags "
              << frame.decode_error_flags << (frame.flags & AV_FRAME_FLAG_CORRUPT ? ", corrupt" : "") << ")";
  ctx->status = MediaContext::kDecoderError;
  return true;
}

double DecodeFilter::ClipSeconds(const MediaContext* ctx, int64_t pts) const {
  if (pts == AV_NOPTS_VALUE || ctx->input_stream == nullptr) return 0.0;
  // The source counts from its first packet; the clip's own time adds it back.
  return (pts + first_dts_) * av_q2d(ctx->input_stream->time_base);
}

bool DecodeFilter::Filter(MediaContext* ctx, const std::shared_ptr<QOMPacket>& packet) {
  if (!thread_named_) {
    // Named for per-thread profiles: the source's thread reads and decodes.
    thread_named_ = true;
    pthread_setname_np(pthread_self(), ("lens-" + std::to_string(ctx->src_index)).substr(0, 15).c_str());
  }
  auto send = [&] {
    StageClock::Section section(clock_);
    return decoder_->SendPacket(packet);
  };
  int ret = send();
  if (ret == AVERROR(EAGAIN)) {
    // The decoder is full: take its pictures, then it accepts the packet.
    if (!PassReadyPictures(ctx)) return false;
    ret = send();
  }
  if (ret < 0) {
    // Data the decoder cannot read is damage; anything else (memory) is not.
    LLOG(ERROR) << (ret == AVERROR_INVALIDDATA ? "damaged clip " : "cannot decode ") << ctx->source_path
                << ": the picture at " << ClipSeconds(ctx, packet->pts)
                << " s cannot be decoded: " << FFmpegErrorToString(ret);
    ctx->status = MediaContext::kDecoderError;
    return false;
  }
  return PassReadyPictures(ctx);
}

void DecodeFilter::Drain(MediaContext* ctx) {
  if (drained_) return;
  drained_ = true;
  decoder_->SendEOF();
  if (ctx->cancel) return;
  LLOG(VERBOSE) << "DecodeFilter flush buffer";
  for (;;) {
    std::shared_ptr<AVFrame> frame;
    if (decoder_->ReceiveFrame(frame) != 0) break;
    // The source sees the status once the end has passed.
    if (Damaged(ctx, *frame)) break;
    if (!Shown(ctx, *frame)) continue;
    if (!next_filter_->Filter(ctx, frame)) break;
  }
}

void DecodeFilter::Notify(MediaContext* ctx, const MediaNotify& notify) {
  if (notify.type == MediaNotify::kFirstVideoTimestamp && notify.data.type() == typeid(long long)) {
    first_dts_ = notify.data.as<long long>();
  }
  // Stages behind end their output on this notice: the last pictures go first.
  if (notify.type == MediaNotify::kEndOfStream && decoder_ && !ctx->cancel) Drain(ctx);
  next_filter_->Notify(ctx, notify);
}

void DecodeFilter::Close(MediaContext* ctx) {
  if (decoder_) Drain(ctx);
  if (ctx->dec_hw_frames_ctx != nullptr) av_buffer_unref(&ctx->dec_hw_frames_ctx);
  LLOG(VERBOSE) << "DecodeFilter close";
  clock_.Report("decode " + std::to_string(ctx->src_index));
  next_filter_->Close(ctx);
}

bool DecodeFilter::Test(const std::shared_ptr<QOMPacket>& packet, std::shared_ptr<AVFrame>& frame) {
  if (!packet) return true;
  if (decoder_->SendPacket(packet) < 0) {
    LLOG(ERROR) << "test decoder:" << dec_ctx_->codec->name << " failed.";
    return false;
  }
  decoder_->SendEOF();
  if (decoder_->ReceiveFrame(frame) != 0) {
    LLOG(WARNING) << "test decoder:" << dec_ctx_->codec->name << " failed.";
    return false;
  }
  return true;
}

}  // namespace vlq
