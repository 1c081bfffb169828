/*
 * Builds codec contexts and parameters whose shared pointers carry the matching FFmpeg free call,
 * and chooses between hardware and software coding. The factories look a codec up by id or name
 * and pass it to a private helper, which attaches the deleter: decode contexts get one that can
 * also release a CUDA device reference. The hardware decode factory only installs a callback, so
 * VideoToolbox or software is settled later, when FFmpeg calls it while decoding. The hardware
 * encode factory settles it at once, by whether FFmpeg has the encoder.
 */
#include "av_toolbox/codec_util.h"

#include <atomic>
#include <new>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/pixdesc.h>
}

#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/videotoolbox_platform.h"
#include "llog.h"

namespace vlq {

namespace {

void FreeCodecContext(AVCodecContext* ctx) { avcodec_free_context(&ctx); }

// A CUDA decode context may carry a reference to its device in `opaque`.
void FreeDecodeContext(AVCodecContext* ctx) {
  // The pixel format tells whether `opaque` is a buffer reference. Decoder keeps a pointer to
  // itself in the same field of other contexts, and unreferencing that would corrupt memory.
  if (ctx->pix_fmt == AV_PIX_FMT_CUDA && ctx->opaque != nullptr) {
    auto* ref = static_cast<AVBufferRef*>(ctx->opaque);
    av_buffer_unref(&ref);
    // av_buffer_unref cleared only the local copy, so the field would still point at the released
    // reference.
    ctx->opaque = nullptr;
    LLOG(VERBOSE) << "unref cuvid decode opaque.";
  }
  avcodec_free_context(&ctx);
}

std::shared_ptr<AVCodecContext> NewDecodeContext(const AVCodec* decoder) {
  AVCodecContext* ctx = avcodec_alloc_context3(decoder);
  if (ctx == nullptr) return nullptr;
  return std::shared_ptr<AVCodecContext>(ctx, FreeDecodeContext);
}

std::shared_ptr<AVCodecContext> NewEncodeContext(const AVCodec* encoder) {
  AVCodecContext* ctx = avcodec_alloc_context3(encoder);
  if (ctx == nullptr) return nullptr;
  return std::shared_ptr<AVCodecContext>(ctx, FreeCodecContext);
}

bool Offers(const AVPixelFormat* formats, AVPixelFormat wanted) {
  for (const AVPixelFormat* f = formats; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == wanted) return true;
  }
  return false;
}

// The first format in the list that is not a hardware surface; FFmpeg offers
// the decoder's own software format last.
AVPixelFormat SoftwareFormat(const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*f);
    if (desc != nullptr && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
  }
  // Reached when the list is null, empty or holds nothing but hardware surfaces.
  return AV_PIX_FMT_YUV420P;
}

}  // namespace

std::shared_ptr<AVCodecParameters> NewAVCodecParameters() {
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (par == nullptr) throw std::bad_alloc();
  return std::shared_ptr<AVCodecParameters>(par, [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
}

// Throws when the allocation fails, so a returned pointer is not empty. The deleter is the plain
// one: a device reference put in `opaque` would not be released by it.
std::shared_ptr<AVCodecContext> NewAVCodecContext(const AVCodec* codec) {
  LLOG_CHECK(codec != nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) throw std::bad_alloc();
  return std::shared_ptr<AVCodecContext>(ctx, FreeCodecContext);
}

std::shared_ptr<AVCodecContext> NewAVDecodeContextFromID(AVCodecID id) {
  const AVCodec* decoder = avcodec_find_decoder(id);
  if (decoder == nullptr) {
    LLOG(WARNING) << "unable to find decoder ID:" << static_cast<int>(id);
    return nullptr;
  }
  return NewDecodeContext(decoder);
}

std::shared_ptr<AVCodecContext> NewAVDecodeContextFromName(const std::string& name) {
  const AVCodec* decoder = avcodec_find_decoder_by_name(name.c_str());
  if (decoder == nullptr) {
    LLOG(WARNING) << "unable to find decoder:" << name;
    return nullptr;
  }
  return NewDecodeContext(decoder);
}

std::shared_ptr<AVCodecContext> NewAVHwaccelDecodeContextFromID(AVCodecID id, bool /*unused*/) {
  if (id != AV_CODEC_ID_H264) return nullptr;
  auto ctx = NewAVDecodeContextFromID(AV_CODEC_ID_H264);
  if (ctx) {
    // FFmpeg later overwrites this with the format the callback returns. Decoder compares it with
    // VideoToolbox before tearing VideoToolbox down, so a context that fell back to software skips
    // that step.
    ctx->pix_fmt = AV_PIX_FMT_VIDEOTOOLBOX;
    ctx->get_format = UseVideoToolboxPixelFormat;
  }
  return ctx;
}

void WarnSoftwareDecoding(const std::string& why) {
  static std::atomic<bool> warned{false};
  // exchange sets the flag and returns its old value in one step, so when several decoders fall
  // back at the same time just one of them logs, with its own `why`.
  if (warned.exchange(true)) return;
  LLOG(WARNING) << "hardware decoding asked for, but " << why << "; decoding in software";
}

AVPixelFormat UseVideoToolboxPixelFormat(AVCodecContext* ctx, const AVPixelFormat* formats) {
  const int ret = VideoToolboxDefaultInit(ctx);
  if (ret < 0) {
    LLOG(VERBOSE) << "videotoolbox init err:" << FFmpegErrorToString(ret);
    WarnSoftwareDecoding("VideoToolbox is not available here (" + FFmpegErrorToString(ret) + ")");
    LLOG(VERBOSE) << "use h264 decode.";
    // FFmpeg rejects a choice it did not offer, so streams whose software
    // format is not planar 4:2:0 (full range, 4:2:2, 10 bit) get their own.
    if (Offers(formats, AV_PIX_FMT_YUV420P)) return AV_PIX_FMT_YUV420P;
    // For an offer of VideoToolbox, then YUV422P, the check above finds no YUV420P; SoftwareFormat
    // skips the hardware entry and returns YUV422P.
    return SoftwareFormat(formats);
  }
  LLOG(VERBOSE) << "use videotoolbox decode.";
  return AV_PIX_FMT_VIDEOTOOLBOX;
}

std::shared_ptr<AVCodecContext> NewAVEncodeContextFromID(AVCodecID id) {
  const AVCodec* encoder = avcodec_find_encoder(id);
  if (encoder == nullptr) {
    LLOG(WARNING) << "unable to find encoder, ID:" << static_cast<int>(id);
    return nullptr;
  }
  return NewEncodeContext(encoder);
}

std::shared_ptr<AVCodecContext> NewAVHwaccelEncodeContextFromID(AVCodecID id) {
  // VideoToolbox is the platform's only hardware encoder, and for H.264 only.
  const char* hardware = id == AV_CODEC_ID_H264 ? "h264_videotoolbox" : nullptr;
  if (hardware) {
    // Being found by name shows only that FFmpeg was built with this encoder; whether it works on
    // this machine is not known until the context is opened.
    if (const AVCodec* encoder = avcodec_find_encoder_by_name(hardware)) return NewEncodeContext(encoder);
  }
  // The host asks for hardware on its own platform; here the same codec is
  // encoded in software rather than not at all.
  const AVCodec* software = avcodec_find_encoder(id);
  if (software == nullptr) {
    LLOG(WARNING) << "unable to find encoder, ID:" << static_cast<int>(id);
    return nullptr;
  }
  // For HEVC `hardware` is null, so the text reads "a hardware encoder for hevc is not available
  // here". The null check must come first, since the message reads the software encoder's name.
  LLOG(WARNING) << "hardware encoding asked for, but "
                << (hardware ? std::string("the hardware encoder ") + hardware
                             : std::string("a hardware encoder for ") + avcodec_get_name(id))
                << " is not available here; using the software encoder " << software->name;
  return NewEncodeContext(software);
}

std::shared_ptr<AVCodecContext> NewAVEncodeContextFromName(const std::string& name) {
  const AVCodec* encoder = avcodec_find_encoder_by_name(name.c_str());
  if (encoder == nullptr) {
    LLOG(WARNING) << "unable to find encoder name:" << name;
    return nullptr;
  }
  return NewEncodeContext(encoder);
}

}  // namespace vlq
