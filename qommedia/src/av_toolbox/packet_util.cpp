#include "av_toolbox/packet_util.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "llog.h"

namespace vlq {

namespace {

void FreePacket(QOMPacket* packet) {
  AVPacket* base = packet;
  av_packet_free(&base);
}

// A packet owning a copy of `data`. The buffer carries FFmpeg's zeroed input
// padding so that decoders and parsers may read past the payload safely.
std::shared_ptr<QOMPacket> NewDataPacket(const uint8_t* data, int size) {
  auto pkt = NewPacket();
  LLOG_CHECK(pkt != nullptr);
  AVBufferRef* buf = av_buffer_allocz(size + AV_INPUT_BUFFER_PADDING_SIZE);
  LLOG_CHECK(buf != nullptr);
  if (size > 0) memcpy(buf->data, data, size);
  pkt->buf = buf;
  pkt->data = buf->data;
  pkt->size = size;
  return pkt;
}

}  // namespace

std::shared_ptr<QOMPacket> NewPacket() {
  // Zeroed storage for the whole struct so that av_packet_free can release it.
  auto* packet = static_cast<QOMPacket*>(av_mallocz(sizeof(QOMPacket)));
  LLOG_CHECK(packet != nullptr) << "malloc AVPacket return nullptr";
  av_packet_unref(packet);
  packet->media_type = -1;
  return std::shared_ptr<QOMPacket>(packet, FreePacket);
}

std::shared_ptr<QOMPacket> NewH264Packet(const uint8_t* data, int size, int64_t pts, int64_t dts,
                                         bool key_frame, int stream_index) {
  auto pkt = NewDataPacket(data, size);
  pkt->media_type = AVMEDIA_TYPE_VIDEO;
  pkt->pts = pts;
  pkt->dts = dts;
  pkt->stream_index = stream_index;
  pkt->flags = key_frame ? AV_PKT_FLAG_KEY : 0;
  return pkt;
}

std::shared_ptr<QOMPacket> NewAACPacket(const uint8_t* data, int size, int64_t pts, int stream_index) {
  auto pkt = NewDataPacket(data, size);
  pkt->media_type = AVMEDIA_TYPE_AUDIO;
  pkt->pts = pts;
  pkt->dts = pts;
  pkt->stream_index = stream_index;
  pkt->flags = AV_PKT_FLAG_KEY;
  return pkt;
}

}  // namespace vlq
