#pragma once
// Bitstream-filter contexts.

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace vlq {

// An uninitialised context of the named filter with the stream's parameters
// and time base as input; empty when FFmpeg has no such filter.
std::shared_ptr<AVBSFContext> NewAVBSFContext(const std::string& name, const AVStream* st);

}  // namespace vlq
