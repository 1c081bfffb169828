/*
 * Each stitched frame is converted if the encoder can't read it as it stands, compressed, and
 * handed to the next stage as packets. Init reads the shared output parameters as a description of
 * the incoming frames, opens an encoder for them and writes the encoder's own parameters back
 * before the next stage's Init. Filter then sends one frame and empties the encoder, and Close
 * sends the end of stream and empties it once more. Reset and Test go through the same
 * configuration step as Init, so settings changed there reach all three.
 */
#include "editor/filter/encode_filter.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "av_toolbox/clip_rate.h"
#include "av_toolbox/codec_util.h"
#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/frame_util.h"
#include "llog.h"

namespace vlq {

namespace {

// Frames in these formats hold a handle to a surface instead of pixels in plain memory, so a
// software encoder can't read them directly.
bool IsHardwareFormat(int format) { return format == AV_PIX_FMT_VIDEOTOOLBOX || format == AV_PIX_FMT_CUDA; }

bool Takes(const AVCodec* codec, AVPixelFormat format) {
  // A codec without a format list states no restriction, which counts as taking the format;
  // otherwise the list ends at AV_PIX_FMT_NONE.
  if (codec->pix_fmts == nullptr) return true;
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == format) return true;
  }
  return false;
}

// An unlisted name returns the previous kind: kUnknown on the first set-up, which gets no
// encoder-specific options in ConfigureEncContext.
int KindOfName(const std::string& name, int previous) {
  if (name == "libx264") return EncodeFilter::kLibx264;
  if (name == "libx265") return EncodeFilter::kLibx265;
  if (name == "h264_videotoolbox") return EncodeFilter::kH264VideoToolbox;
  if (name == "h264_nvenc") return EncodeFilter::kH264Nvenc;
  if (name == "hevc_nvenc") return EncodeFilter::kHevcNvenc;
  return previous;
}

// A frames context on the decoder's CUDA device, or on a new one.
bool AttachCudaFrames(AVCodecContext* enc_ctx, MediaContext* ctx) {
  LLOG(INFO) << "config nvidia enc hwacceltrue ctx";
  AVBufferRef* device_ref = nullptr;
  if (ctx->dec_hw_frames_ctx != nullptr) {
    auto* frames = reinterpret_cast<AVHWFramesContext*>(ctx->dec_hw_frames_ctx->data);
    // Takes a reference of its own, so the unref below is right for both branches and leaves the
    // decoder's device alone.
    device_ref = av_buffer_ref(frames->device_ref);
    LLOG_CHECK(device_ref != nullptr);
  } else if (av_hwdevice_ctx_create(&device_ref, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0) < 0) {
    return false;
  }
  AVBufferRef* hwframe_ctx_ref = av_hwframe_ctx_alloc(device_ref);
  // The frames context keeps its own reference to the device, so this one can go at once.
  av_buffer_unref(&device_ref);
  LLOG_CHECK(hwframe_ctx_ref != nullptr);
  auto* frames = reinterpret_cast<AVHWFramesContext*>(hwframe_ctx_ref->data);
  frames->format = AV_PIX_FMT_CUDA;
  frames->sw_format = AV_PIX_FMT_NV12;
  // The size has to be in the codec context already; ConfigureEncContext sets it before it gets
  // here.
  frames->width = enc_ctx->width;
  frames->height = enc_ctx->height;
  const int ret = av_hwframe_ctx_init(hwframe_ctx_ref);
  if (ret < 0) {
    LLOG(ERROR) << "av_hwframe_ctx_init ret:" << ret << ", err:" << FFmpegErrorToString(ret);
    av_buffer_unref(&hwframe_ctx_ref);
    return false;
  }
  // The codec context owns the reference; the media context borrows it.
  enc_ctx->hw_frames_ctx = hwframe_ctx_ref;
  enc_ctx->pix_fmt = AV_PIX_FMT_CUDA;
  enc_ctx->sw_pix_fmt = AV_PIX_FMT_NV12;
  ctx->enc_hw_frames_ctx = hwframe_ctx_ref;
  return true;
}

}  // namespace

EncodeFilter::~EncodeFilter() {
  encoder_.reset();
  enc_ctx_.reset();
}

bool EncodeFilter::Init(MediaContext* ctx) {
  if (!ctx->output_stream.codecpar) {
    LLOG(ERROR) << "encode filter: no output parameters to encode for,file:" << output_path_;
    return false;
  }
  const bool ready = use_hwaccel_ ? InitHwaccelEncoder(ctx) : InitSoftwareEncoder(ctx);
  if (!ready) return false;
  // Overwrites the description of the incoming frames, so it has to follow the set-up, which reads
  // it.
  LLOG_CHECK(avcodec_parameters_from_context(ctx->output_stream.codecpar.get(), enc_ctx_.get()) == 0);
  return next_filter_->Init(ctx);
}

bool EncodeFilter::InitHwaccelEncoder(MediaContext* ctx) { return SetUpEncoder(ctx, true); }

bool EncodeFilter::InitSoftwareEncoder(MediaContext* ctx) { return SetUpEncoder(ctx, false); }

bool EncodeFilter::SetUpEncoder(MediaContext* ctx, bool hardware) {
  // Remembered so that Reset asks the same factory for its new context.
  use_hwaccel_ = hardware;
  enc_ctx_ = hardware ? NewAVHwaccelEncodeContextFromID(codec_id_) : NewAVEncodeContextFromID(codec_id_);
  if (!enc_ctx_) {
    LLOG(VERBOSE) << (hardware ? "find hwaccel encode ctx failed." : "find soft encode ctx failed.");
    return false;
  }
  LLOG(VERBOSE) << (hardware ? "to use hwaccel encoder:" : "switch to use encoder:") << enc_ctx_->codec->name;
  if (!ConfigureEncContext(ctx)) {
    LLOG(VERBOSE) << (hardware ? "config hwaccel encoder failed." : "config soft encoder failed.");
    return false;
  }
  return true;
}

bool EncodeFilter::ConfigureEncContext(MediaContext* ctx) {
  const AVCodecParameters* par = ctx->output_stream.codecpar.get();
  // Audio takes all its parameters from the stream and returns here, so the rate, format and
  // option handling below is for video alone.
  if (enc_ctx_->codec_type == AVMEDIA_TYPE_AUDIO) {
    LLOG_CHECK(avcodec_parameters_to_context(enc_ctx_.get(), par) >= 0);
    encoder_ = std::make_unique<Encoder>(enc_ctx_);
    LLOG(INFO) << "to use audio encoder.";
    return encoder_->Open() == 0;
  }

  AVStream* input = ctx->input_stream;
  // For video this replaces whatever index the builder set; PassReadyPackets stamps it on each
  // packet.
  stream_index_ = input->index;
  // The rate the frames come at: the builder's, else the stream's. A clip
  // that dropped frames keeps its nominal rate (its average is lower), one of
  // irregular times has its average.
  const ClipRate clip_rate = ClipRateOf(*input);
  const AVRational rate = frame_rate_.num > 0 && frame_rate_.den > 0 ? frame_rate_
                          : clip_rate.known()                        ? clip_rate.rate
                                                                     : input->avg_frame_rate;
  // At 30000/1001 frames per second and a time base of 1/90000, one frame lasts 1001/30000 s,
  // which gives 3003. An unknown rate gives 0.
  frame_duration_ = rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), input->time_base) : 0;
  enc_ctx_->width = par->width;
  enc_ctx_->height = par->height;
  enc_ctx_->pix_fmt = static_cast<AVPixelFormat>(par->format);
  enc_ctx_->time_base = input->time_base;
  // Puts the parameter sets into the context's extradata, from where Init's parameter copy carries
  // them to the next stage. Like the other settings here, it must be set before Open.
  enc_ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (bit_rate_ != -1) enc_ctx_->bit_rate = bit_rate_;
  if (max_b_frames_ != -1) enc_ctx_->max_b_frames = max_b_frames_;
  if (thread_count_ != -1) enc_ctx_->thread_count = thread_count_;
  if (gop_size_ != -1) enc_ctx_->gop_size = gop_size_;
  encoder_kind_ = KindOfName(enc_ctx_->codec->name, encoder_kind_);

  const bool hardware_frames = IsHardwareFormat(par->format);
  const bool videotoolbox_frames = par->format == AV_PIX_FMT_VIDEOTOOLBOX;
  void* options = enc_ctx_->priv_data;
  switch (encoder_kind_) {
    case kLibx264:
    case kLibx265:
      // PreprocessInputFrame copies hardware frames to plain memory for libx264 only, so libx265
      // would be handed a surface it can't read.
      if (encoder_kind_ == kLibx265 && hardware_frames) {
        LLOG(ERROR) << "libx265 don't support cuda frame, pleaase scale first";
        return false;
      }
      if (!preset_.empty()) av_opt_set(options, "preset", preset_.c_str(), 0);
      if (!tune_.empty()) av_opt_set(options, "tune", tune_.c_str(), 0);
      if (bit_rate_ != -1 && encoder_kind_ == kLibx264) av_opt_set(options, "x264-params", "force-cfr=1", 0);
      // libx265 knows no force-cfr (FFmpeg warns "Unknown option" for it) and
      // writes its banner and notes straight to standard error: its errors
      // are all a user needs to read.
      if (encoder_kind_ == kLibx265) av_opt_set(options, "x265-params", "log-level=error", 0);
      // Only libx264 gets here with hardware frames; PreprocessInputFrame brings them into plain
      // memory before they are sent.
      if (hardware_frames) enc_ctx_->pix_fmt = AV_PIX_FMT_NV12;
      // Frames laid out for a hardware encoder (NV12) that the software one
      // does not take: the published parameters ask the stage that makes the
      // frames for planar 4:2:0 instead.
      if (!Takes(enc_ctx_->codec, enc_ctx_->pix_fmt) && Takes(enc_ctx_->codec, AV_PIX_FMT_YUV420P)) {
        enc_ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
      }
      // Replaces the input's time base set above: 30/1 frames per second gives 1/30.
      enc_ctx_->time_base = av_inv_q(rate);
      break;
    case kH264Nvenc:
    case kHevcNvenc:
      enc_ctx_->time_base = av_inv_q(rate);
      // Has to happen before Open, which needs the frames context for CUDA input. Frames in plain
      // memory go without one.
      if (par->format == AV_PIX_FMT_CUDA && !AttachCudaFrames(enc_ctx_.get(), ctx)) return false;
      break;
    case kH264VideoToolbox:
      av_opt_set_int(options, "realtime", realtime_ ? 1 : 0, 0);
      // The encoder is opened as NV12, and the real format is put back after Open. Init then
      // publishes VideoToolbox frames, and a later Reset, which reads those parameters, takes this
      // branch again.
      if (videotoolbox_frames) enc_ctx_->pix_fmt = AV_PIX_FMT_NV12;
      break;
    default:
      break;
  }

  encoder_ = std::make_unique<Encoder>(enc_ctx_);
  if (encoder_->Open() != 0) return false;
  if (encoder_kind_ == kH264VideoToolbox && videotoolbox_frames) enc_ctx_->pix_fmt = AV_PIX_FMT_VIDEOTOOLBOX;
  return true;
}

// Returns the frame itself when no conversion applies, and null when the VideoToolbox copy fails,
// which Filter and Test treat as a refusal. The copies also take over the frame's properties,
// since the timestamp is among them.
std::shared_ptr<AVFrame> EncodeFilter::PreprocessInputFrame(const std::shared_ptr<AVFrame>& frame) const {
  if (encoder_kind_ == kLibx264 && frame->format == AV_PIX_FMT_VIDEOTOOLBOX) {
    // FFmpeg keeps the CVPixelBufferRef of a VideoToolbox frame in data[3].
    auto copy = CopyCVPixelBufferToFrame(reinterpret_cast<CVPixelBufferRef>(frame->data[3]));
    if (copy) av_frame_copy_props(copy.get(), frame.get());
    return copy;
  }
  // Compares the data pointers because two references to one frames context are different
  // AVBufferRef objects that share the same data.
  if (encoder_kind_ == kH264Nvenc && frame->format == AV_PIX_FMT_CUDA && frame->hw_frames_ctx != nullptr &&
      enc_ctx_->hw_frames_ctx != nullptr && frame->hw_frames_ctx->data != enc_ctx_->hw_frames_ctx->data) {
    auto copy = NewCUDAFrame(frame->hw_frames_ctx);
    av_frame_copy_props(copy.get(), frame.get());
    av_hwframe_transfer_data(copy.get(), frame.get(), 0);
    return copy;
  }
  if (encoder_kind_ == kLibx264 && frame->format == AV_PIX_FMT_CUDA) {
    auto nv12_frame = NewAVFrame();
    LLOG_CHECK(av_hwframe_transfer_data(nv12_frame.get(), frame.get(), 0) == 0);
    av_frame_copy_props(nv12_frame.get(), frame.get());
    return nv12_frame;
  }
  return frame;
}

bool EncodeFilter::PassReadyPackets(MediaContext* ctx) {
  for (;;) {
    std::shared_ptr<QOMPacket> pkt;
    const int ret = encoder_->ReceivePacket(pkt, false);
    // EAGAIN means the encoder wants another frame, EOF that it is drained; both end the loop as
    // success. One frame may therefore yield no packet or several.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    if (ret < 0) {
      ctx->status = MediaContext::kEncoderError;
      LLOG(ERROR) << "encode error:" << FFmpegErrorToString(ret) << ",file:" << output_path_;
      return false;
    }
    pkt->stream_index = stream_index_;
    // Encoders with a look-ahead leave the duration out; without it the last
    // frame would have no length in the file.
    if (pkt->duration <= 0 && pkt->media_type == AVMEDIA_TYPE_VIDEO) pkt->duration = frame_duration_;
    if (!next_filter_->Filter(ctx, pkt)) return false;
  }
}

bool EncodeFilter::Filter(MediaContext* ctx, const std::shared_ptr<AVFrame>& frame) {
  if (!encoder_) return false;
  auto prepared = PreprocessInputFrame(frame);
  // Any nonzero result is a refusal, even EAGAIN: the previous call emptied the encoder, so it
  // should have room for this frame.
  if (!prepared || encoder_->SendFrame(prepared) != 0) {
    LLOG(ERROR) << "encoder refused a frame, pts:" << frame->pts << ",file:" << output_path_;
    return false;
  }
  return PassReadyPackets(ctx);
}

void EncodeFilter::Close(MediaContext* ctx) {
  if (encoder_) {
    // Without the end of stream the encoder would keep its delayed frames and the drain would stop
    // at EAGAIN.
    encoder_->SendEOF();
    // Drained after a cancel as well: the encoder's look-ahead holds frames
    // that were already stitched.
    LLOG(VERBOSE) << "EncodeFilter flush buffer";
    PassReadyPackets(ctx);
  }
  LLOG(VERBOSE) << "EncodeFilter close";
  // Closed last because the drained packets still pass through it, and closed even when the drain
  // failed or no encoder was opened.
  next_filter_->Close(ctx);
}

bool EncodeFilter::Reset(MediaContext* ctx) {
  PerformanceTrackingObj timer("Encoder Reset time");
  // The old encoder goes before its context is replaced; packets it still held are dropped, so
  // drain first if they matter.
  encoder_.reset();
  enc_ctx_ = use_hwaccel_ ? NewAVHwaccelEncodeContextFromID(codec_id_) : NewAVEncodeContextFromID(codec_id_);
  if (!enc_ctx_ || !ConfigureEncContext(ctx)) {
    LLOG(ERROR) << "reopen encoder: configure ctx error";
    return false;
  }
  return true;
}

bool EncodeFilter::Test(MediaContext* ctx, const std::shared_ptr<AVFrame>& frame, std::shared_ptr<QOMPacket>& out) {
  if (!frame) return true;
  if (!encoder_) return false;
  auto prepared = PreprocessInputFrame(frame);
  if (!prepared || encoder_->SendFrame(prepared) != 0) return false;
  // An encoder that got the end of stream accepts no more frames, hence the Reset on success. The
  // packet goes to the caller, not down the chain.
  encoder_->SendEOF();
  if (encoder_->ReceivePacket(out) != 0) return false;
  LLOG(VERBOSE) << "encoder test passed, need reopen encoder.";
  return Reset(ctx);
}

}  // namespace vlq
