#pragma once
// Reads one media file: the best video, audio and subtitle streams, packets
// tagged with their media type, H.264 from MP4-style files turned into Annex B
// (start codes), durations in milliseconds, seeking.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_toolbox/bsf_filter.h"
#include "av_toolbox/packet_util.h"

namespace vlq {

// The one rule for the video stream of a clip, for every reader of it (the
// demuxer, the checks and probes before work): FFmpeg's best video stream
// (the default track first, then the most frames probed, then the highest
// bit rate), the one players show. -1 when the clip holds none. Call after
// avformat_find_stream_info.
int BestVideoStream(AVFormatContext& format);

// The clip's video streams that hold moving pictures (cover art left out),
// in the file's order.
std::vector<int> VideoStreams(const AVFormatContext& format);

class Demuxer {
 public:
  explicit Demuxer(const std::string& path);
  ~Demuxer();
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Opens the input, passing `options` (may be null) to FFmpeg, and picks the
  // best streams. 0, or FFmpeg's negative code (ERROR "avformat open input
  // error:" when the file cannot be opened), or -1 when the Annex B filter is
  // missing. After a failure there is no video stream. Memory that ran out
  // is thrown as std::bad_alloc. Call once.
  int Open(std::map<std::string, std::string>* options);
  // Closes the input once; later calls do nothing.
  void Close();

  AVFormatContext* fmt_ctx() const { return fmt_ctx_; }
  // Null when no input is open or there is no such stream.
  AVStream* video_stream() const;
  AVStream* audio_stream() const;
  AVStream* StreamAtIndex(unsigned int index) const;

  // Stream durations in milliseconds; -1 when no input is open, there is no
  // such stream or it gives no duration.
  int64_t video_duration() const;
  int64_t audio_duration() const;
  // Container duration in milliseconds; -1 when no input is open or the
  // container gives none.
  int64_t duration() const;

  static int InterruptCallback(void* opaque);

  // One packet as stored. 0, or FFmpeg's code (AVERROR_EOF at the end) with
  // `out` empty.
  int ReadNextPacket(std::shared_ptr<QOMPacket>& out);
  // One packet with video in Annex B form; AVERROR_EOF at the end.
  int NextPacket(std::shared_ptr<QOMPacket>& out);
  // av_seek_frame; also rearms the end-of-file handling.
  int Seek(int stream_index, int64_t timestamp, int flags);

 private:
  int64_t StreamDurationMs(int index) const;

  bool closed_ = false;
  bool eof_ = false;
  bool interrupted_ = false;
  int video_index_ = -1;
  int audio_index_ = -1;
  int subtitle_index_ = -1;
  std::string path_;
  AVFormatContext* fmt_ctx_ = nullptr;
  std::shared_ptr<BSFFilter> bsf_;
};

}  // namespace vlq
