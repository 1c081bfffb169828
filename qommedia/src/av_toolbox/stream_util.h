#pragma once
// Output format contexts and stream records.

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vlq {

// An output context for the named format (empty name: guessed from the file
// name); no I/O is opened. An unknown format is a failed check.
std::shared_ptr<AVFormatContext> NewOutputAVFormatContext(const std::string& format_name,
                                                          const std::string& file_name);

// A new stream of `ctx`; the pointer does not own it (the context does).
std::shared_ptr<AVStream> AddAVStream(const std::shared_ptr<AVFormatContext>& ctx);

// A stream record of its own, attached to no format context, with fresh codec
// parameters. Used to describe a stream; never hand it to libavformat.
std::shared_ptr<AVStream> NewAVStream();

std::shared_ptr<AVStream> NewVideoStream(int width, int height, AVRational frame_rate,
                                         AVRational time_base, AVCodecID codec_id,
                                         AVPixelFormat pix_fmt);

// As NewVideoStream, with a copy of the extradata (zero padded).
std::shared_ptr<AVStream> NewH264Stream(int width, int height, AVRational frame_rate,
                                        AVRational time_base, AVCodecID codec_id,
                                        AVPixelFormat pix_fmt, const uint8_t* extradata, int size);

// An AAC stream description. `channel_layout` 0 means the default layout for
// `channels`.
std::shared_ptr<AVStream> NewAACStream(AVSampleFormat sample_fmt, uint64_t channel_layout,
                                       int channels, int sample_rate, const uint8_t* extradata,
                                       int size, AVRational time_base);

}  // namespace vlq
