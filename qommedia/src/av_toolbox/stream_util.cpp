/*
 * Allocates libavformat output contexts and stream records and ties each one's release to a
 * shared_ptr. A stream added to a context belongs to that context, while a standalone record owns
 * its codec parameters and is freed by FreeStream. The video and AAC builders start from
 * NewAVStream and fill in the parameters, with CopyExtradata adding the codec's header bytes.
 */
#include "av_toolbox/stream_util.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "llog.h"

namespace vlq {

namespace {

// The parameters go first, as the record holds the only pointer to them; their extradata is freed
// with them.
void FreeStream(AVStream* st) {
  avcodec_parameters_free(&st->codecpar);
  av_freep(&st);
}

// Extradata followed by FFmpeg's zeroed input padding, which decoders and
// parsers are allowed to read.
void CopyExtradata(AVCodecParameters* par, const uint8_t* extradata, int size) {
  // Missing or empty extradata leaves the zeroed fields as they are. `par` must not hold extradata
  // yet, since the pointer is overwritten without a free.
  if (extradata == nullptr || size <= 0) return;
  par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  LLOG_CHECK(par->extradata != nullptr);
  memcpy(par->extradata, extradata, size);
  // The padding is not counted: 39 bytes of extradata are recorded as 39.
  par->extradata_size = size;
}

}  // namespace

std::shared_ptr<AVFormatContext> NewOutputAVFormatContext(const std::string& format_name,
                                                          const std::string& file_name) {
  AVFormatContext* ctx = nullptr;
  int ret = avformat_alloc_output_context2(&ctx, nullptr,
                                           format_name.empty() ? nullptr : format_name.c_str(),
                                           file_name.c_str());
  LLOG_CHECK(ret >= 0);
  return std::shared_ptr<AVFormatContext>(ctx, avformat_free_context);
}

std::shared_ptr<AVStream> AddAVStream(const std::shared_ptr<AVFormatContext>& ctx) {
  AVStream* st = avformat_new_stream(ctx.get(), nullptr);
  // The empty deleter leaves the stream to its context, so the pointer must not be used after the
  // context is gone.
  return std::shared_ptr<AVStream>(st, [](AVStream*) {});
}

std::shared_ptr<AVStream> NewAVStream() {
  // libavformat keeps private fields behind its own streams' public struct; this block has no room
  // for them.
  auto* st = static_cast<AVStream*>(av_mallocz(sizeof(AVStream)));
  LLOG_CHECK(st != nullptr);
  st->codecpar = avcodec_parameters_alloc();
  LLOG_CHECK(st->codecpar != nullptr);
  return std::shared_ptr<AVStream>(st, FreeStream);
}

std::shared_ptr<AVStream> NewVideoStream(int width, int height, AVRational frame_rate,
                                         AVRational time_base, AVCodecID codec_id,
                                         AVPixelFormat pix_fmt) {
  auto st = NewAVStream();
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = codec_id;
  // Zero leaves the choice of tag to the muxer.
  par->codec_tag = 0;
  par->width = width;
  par->height = height;
  par->format = pix_fmt;
  st->avg_frame_rate = frame_rate;
  st->time_base = time_base;
  return st;
}

// The codec is whatever `codec_id` says; nothing here sets it to H.264.
std::shared_ptr<AVStream> NewH264Stream(int width, int height, AVRational frame_rate,
                                        AVRational time_base, AVCodecID codec_id,
                                        AVPixelFormat pix_fmt, const uint8_t* extradata, int size) {
  auto st = NewVideoStream(width, height, frame_rate, time_base, codec_id, pix_fmt);
  CopyExtradata(st->codecpar, extradata, size);
  return st;
}

std::shared_ptr<AVStream> NewAACStream(AVSampleFormat sample_fmt, uint64_t channel_layout,
                                       int channels, int sample_rate, const uint8_t* extradata,
                                       int size, AVRational time_base) {
  auto st = NewAVStream();
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AAC;
  par->format = sample_fmt;
  // FFmpeg 5.1 keeps layout and channel count in one record.
  if (channel_layout != 0) {
    // The mask decides the channel count and `channels` is ignored: mask 3, front left and right,
    // gives 2.
    av_channel_layout_from_mask(&par->ch_layout, channel_layout);
  } else {
    av_channel_layout_default(&par->ch_layout, channels);
  }
  par->sample_rate = sample_rate;
  // An AAC-LC frame holds 1024 samples per channel.
  par->frame_size = 1024;
  CopyExtradata(par, extradata, size);
  st->time_base = time_base;
  return st;
}

}  // namespace vlq
