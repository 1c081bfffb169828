#pragma once
// The last stage of a pipe: writes video and audio packets into one file,
// marks the video as an equirectangular panorama, and finishes the file at
// Close. Called from two threads (encoded video, copied audio).

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_toolbox/muxer.h"
#include "av_toolbox/packet_util.h"
#include "editor/filter/media_filter.h"

namespace vlq {

class MuxSink : public MediaSink<std::shared_ptr<QOMPacket>> {
 public:
  // `format_name` is FFmpeg's short name ("mp4"); nothing is opened yet.
  MuxSink(const std::string& format_name, const std::string& output_path);
  ~MuxSink() override;

  // Makes (or reuses) the file's stream for the context's media type and
  // copies the context's output parameters into it.
  bool Init(MediaContext* ctx) override;
  // The first packet creates the file; a failed open refuses every packet.
  bool Filter(MediaContext* ctx, const std::shared_ptr<QOMPacket>& pkt) override;
  // The first call writes the trailer; later calls do nothing.
  void Close(MediaContext* ctx) override;

  bool ConfigVideoStream(const std::shared_ptr<AVStream>& stream);
  bool ConfigAudioStream(const std::shared_ptr<AVStream>& stream);
  // Opens the muxer unless an open was already attempted (then false).
  bool Open();
  // The name its messages give the file (see Muxer::set_shown_path).
  void set_shown_path(const std::string& path);
  // Makes the muxer's blocking output stop.
  void Interrupt();

  // After Close: true only when the file was created, every packet written
  // and the trailer written. Anything else is an unfinished file.
  bool FinishedCleanly() const;
  // True once the file has been created (its header written).
  bool CreatedFile() const;
  // Video packets written so far: a finished file with none holds no picture.
  long long VideoPacketsWritten() const { return video_packets_; }

  AVRational video_time_base_{0, 1};
  AVRational audio_time_base_{0, 1};
  bool fragmented_ = false;
  int fragment_interval_ = INT_MAX;
  int fragment_count_ = 0;
  // Both set: the video stream is marked as spherical ("equirectangular";
  // "top-bottom" or "mono").
  std::string spherical_mapping_;
  std::string stereo_mode_;
  bool spatial_audio_ = false;

 private:
  // Opens under the lock; true when the file is open for writing.
  bool EnsureOpen();

  mutable std::mutex open_mutex_;
  bool opened_ = false;  // an open was attempted
  bool open_ok_ = false;
  std::atomic<bool> write_failed_{false};
  std::atomic<long long> video_packets_{0};
  bool closed_ = false;
  bool trailer_ok_ = false;
  std::string output_path_;
  std::unique_ptr<Muxer> muxer_;
};

}  // namespace vlq
