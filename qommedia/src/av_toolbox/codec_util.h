#pragma once
// Codec parameters and codec contexts, each in a shared pointer whose deleter
// frees it; an empty pointer means FFmpeg had no such codec.

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vlq {

std::shared_ptr<AVCodecParameters> NewAVCodecParameters();

// An unopened context for `codec`; a null codec is a failed check.
std::shared_ptr<AVCodecContext> NewAVCodecContext(const AVCodec* codec);

// Unopened software decode contexts; WARNING and empty when FFmpeg has no
// decoder for the id or name.
std::shared_ptr<AVCodecContext> NewAVDecodeContextFromID(AVCodecID id);
std::shared_ptr<AVCodecContext> NewAVDecodeContextFromName(const std::string& name);

// H.264 only (empty for any other id): a decode context that asks for
// VideoToolbox output through UseVideoToolboxPixelFormat. The bool is unused.
std::shared_ptr<AVCodecContext> NewAVHwaccelDecodeContextFromID(AVCodecID id, bool unused = false);

// One WARNING per process that hardware decoding asked for is done in
// software, and `why`; later calls say nothing (every lens of every group
// falls back alike).
void WarnSoftwareDecoding(const std::string& why);

// get_format of hardware decode contexts: VideoToolbox when it initialises,
// else the software format (the decoder then runs in software).
AVPixelFormat UseVideoToolboxPixelFormat(AVCodecContext* ctx, const AVPixelFormat* formats);

// FFmpeg's default encoder for the id; WARNING and empty when there is none.
std::shared_ptr<AVCodecContext> NewAVEncodeContextFromID(AVCodecID id);

// The hardware encoder for the id ("h264_videotoolbox" for H.264, none for
// any other codec); where FFmpeg has none, FFmpeg's software encoder of the
// same codec after one WARNING naming both. Empty only when there is neither.
std::shared_ptr<AVCodecContext> NewAVHwaccelEncodeContextFromID(AVCodecID id);

// The encoder of that name; WARNING and empty when FFmpeg has none.
std::shared_ptr<AVCodecContext> NewAVEncodeContextFromName(const std::string& name);

}  // namespace vlq
