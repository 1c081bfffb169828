#pragma once
// The records that travel with every call along a filter chain.

#include <atomic>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
}

#include "eventloop/any.h"

namespace vlq {

// Describes one demuxed stream on its way down a chain. A file source owns one
// per stream and passes it with every call; stages may keep the pointer, since
// the chain is closed before its source is destroyed.
struct MediaContext {
  // Why a stage refused an item; a source reports it as its error code.
  enum Status { kNone = -1, kDecoderError = 2, kEncoderError = 3 };

  struct OutputStream {
    // What the stream carries at the point of the chain Init has reached; each
    // stage's Init rewrites the shared object.
    std::shared_ptr<AVCodecParameters> codecpar;
  };

  int src_index = -1;
  std::string source_path;                   // the file the stream is read from, for messages
  AVStream* input_stream = nullptr;          // belongs to the source's demuxer
  AVBufferRef* dec_hw_frames_ctx = nullptr;  // a hardware decoder's frames, owned by its decode filter
  OutputStream output_stream;
  AVBufferRef* enc_hw_frames_ctx = nullptr;  // borrowed from the encoder's codec context
  any extra;
  std::atomic<bool> cancel{false};  // set by the source thread, read by queue workers
  int status = kNone;
  // Pictures decoded only to reach the ones asked for (a trim starts after a
  // key frame; an edit list hides the first stored pictures): a picture whose
  // time, as the source hands it on, is before shown_from or at or after
  // shown_until is decoded but not passed on. AV_NOPTS_VALUE: no bound.
  int64_t shown_from = AV_NOPTS_VALUE;
  int64_t shown_until = AV_NOPTS_VALUE;
};

// An out-of-band notice passed down a chain.
struct MediaNotify {
  enum Type { kEndOfStream = 0, kFirstVideoTimestamp = 1, kFirstAudioTimestamp = 2 };

  int type = kEndOfStream;
  // Empty for the end of stream; otherwise a long long in the time base of
  // the context's input stream: the time the source's timestamps count from
  // (the first packet's decoding time; for a trimmed source the trim start,
  // counted from the clip's first shown picture).
  any data;
};

}  // namespace vlq
