/*
 * Two independent passes over an MP4 serve tests that join files. One only demuxes, turning packet
 * times from each stream's time base into seconds so that files with different time bases compare
 * directly. The other decodes the video and passes pictures to a callback, from which a list of
 * per-picture hashes is built. Comparing such lists shows whether pictures kept their content and
 * order. Each pass opens the file for itself and shares no state with the other.
 */
#pragma once
// Reads back a joined MP4: its packets per stream, their times and bytes, and
// the spherical-video side data of the video stream.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

namespace merge_test {

struct Probe {
  // Stays false when the file cannot be opened or its streams cannot be read; the other fields
  // then keep their defaults.
  bool opened = false;
  std::vector<double> videoDts;  // seconds, in file order
  std::vector<double> videoPts;
  int audioPackets = 0;
  std::vector<double> audioPts;  // seconds
  std::vector<double> audioEnds;  // seconds: pts + duration
  double frameSeconds = 0;  // one video frame period
  bool spherical = false;   // equirectangular projection
  int stereoType = -1;      // AVStereo3DType, -1 when absent
};

inline Probe probe(const std::string& path) {
  Probe result;
  AVFormatContext* ctx = nullptr;
  // A failed open frees the context itself, so only the later exits close it.
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return result;
  if (avformat_find_stream_info(ctx, nullptr) < 0) {
    avformat_close_input(&ctx);
    return result;
  }
  result.opened = true;
  const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (video >= 0) {
    AVStream* stream = ctx->streams[video];
    // The period is the inverse of the average rate: 30/1 gives 1/30, about 0.033 s. It stays 0
    // when the rate is unknown.
    if (stream->avg_frame_rate.num > 0) result.frameSeconds = av_q2d(av_inv_q(stream->avg_frame_rate));
    size_t size = 0;
    // Side data belongs to the stream, so its values are copied out before the context closes.
    auto* mapping = reinterpret_cast<const AVSphericalMapping*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_SPHERICAL, &size));
    result.spherical = mapping != nullptr && mapping->projection == AV_SPHERICAL_EQUIRECTANGULAR;
    auto* stereo = reinterpret_cast<const AVStereo3D*>(av_stream_get_side_data(stream, AV_PKT_DATA_STEREO3D, &size));
    if (stereo != nullptr) result.stereoType = stereo->type;
  }
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) == 0) {
    if (pkt->stream_index == video) {
      const AVRational tb = ctx->streams[video]->time_base;
      result.videoDts.push_back(pkt->dts * av_q2d(tb));
      result.videoPts.push_back(pkt->pts * av_q2d(tb));
    } else if (pkt->stream_index == audio) {
      ++result.audioPackets;
      result.audioPts.push_back(pkt->pts * av_q2d(ctx->streams[audio]->time_base));
      result.audioEnds.push_back((pkt->pts + pkt->duration) * av_q2d(ctx->streams[audio]->time_base));
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return result;
}

// Decodes the file's video and hands each picture, in output order, to `use`.
inline void forEachPicture(const std::string& path, const std::function<void(const AVFrame&)>& use) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return;
  avformat_find_stream_info(fmt, nullptr);
  const AVCodec* codec = nullptr;
  const int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  AVCodecContext* dec = video >= 0 ? avcodec_alloc_context3(codec) : nullptr;
  if (dec == nullptr || avcodec_parameters_to_context(dec, fmt->streams[video]->codecpar) < 0 ||
      avcodec_open2(dec, codec, nullptr) < 0) {
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // One frame is reused for each picture, so the callback must copy whatever it wants to keep.
  auto receive = [&] {
    while (avcodec_receive_frame(dec, frame) == 0) use(*frame);
  };
  while (av_read_frame(fmt, pkt) == 0) {
    if (pkt->stream_index == video && avcodec_send_packet(dec, pkt) == 0) receive();
    av_packet_unref(pkt);
  }
  // A null packet starts draining; without it, pictures the decoder still holds back would be
  // lost.
  avcodec_send_packet(dec, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
}

// A checksum of each decoded picture's luma, in output order.
inline std::vector<uint64_t> lumaChecksums(const std::string& path) {
  // Stays empty when no video can be decoded, so two unreadable files compare equal.
  std::vector<uint64_t> sums;
  forEachPicture(path, [&](const AVFrame& frame) {
    uint64_t hash = 1469598103934665603ULL;
    for (int y = 0; y < frame.height; ++y) {
      // Rows are linesize bytes apart, but only width bytes are hashed, which keeps padding out of
      // the result.
      const uint8_t* row = frame.data[0] + y * frame.linesize[0];
      for (int x = 0; x < frame.width; ++x) hash = (hash ^ row[x]) * 1099511628211ULL;
    }
    sums.push_back(hash);
  });
  return sums;
}

}  // namespace merge_test
