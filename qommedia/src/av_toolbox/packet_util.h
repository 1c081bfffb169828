#pragma once
// The packet that carries compressed data through the media library.

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
}

namespace vlq {

// An AVPacket that also knows the kind of stream it came from, so that it can
// be handed to FFmpeg wherever an AVPacket is expected.
struct QOMPacket : public AVPacket {
  // AVMediaType of the packet's stream: -1 not set, 0 video, 1 audio, 3 subtitle.
  int media_type;
};

// A packet with FFmpeg's defaults (no data, no timestamps) and media_type -1;
// freed with av_packet_free.
std::shared_ptr<QOMPacket> NewPacket();

// A video packet owning a copy of `data`; flagged key when `key_frame`.
std::shared_ptr<QOMPacket> NewH264Packet(const uint8_t* data, int size, int64_t pts, int64_t dts,
                                         bool key_frame, int stream_index);

// An audio packet owning a copy of `data`; dts = pts, always a key packet.
std::shared_ptr<QOMPacket> NewAACPacket(const uint8_t* data, int size, int64_t pts, int stream_index);

}  // namespace vlq
