#pragma once
// The last stage of a pipe: writes video and audio packets into one file,
// marks the video as an equirectangular panorama, and finishes the file at
// Close. Called from two threads (encoded video, copied audio).

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_toolbox/muxer.h"
#include "av_toolbox/packet_util.h"
#include "editor/filter/media_filter.h"

namespace vlq {

class SoundTrack;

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

  // The file's sound is made by `track` (opened) instead of copied: its
  // stream is made with the video's, sound that comes in (an Init with an
  // audio context) is decoded into it from the first picture on, and it ends
  // with the pictures. Only for a sink timed on frame_rate_; before any Init.
  void set_sound_track(std::shared_ptr<SoundTrack> track) { sound_track_ = std::move(track); }

  // The video's frame rate (the group's clock). When set, the file's
  // pictures are timed on it:
  // counted from the first picture (the file starts with it), each time the
  // nearest whole frame, the stream's time base one frame (or the container's
  // own), so that no input's millisecond grid or trim start moves them. The
  // sound moves with the pictures; sound before the first picture is dropped.
  AVRational frame_rate_{0, 1};
  // The sound starts with the first picture: the audio frame that begins
  // nearest it (within half a frame, also before it) is moved onto it and the
  // rest with it. For a file that is joined to others: each join then
  // starts the next file's sound on the same terms. Otherwise the sound
  // keeps its times, from the first frame at or after the first picture.
  bool sound_from_first_picture_ = false;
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
  bool Timed() const { return frame_rate_.num > 0 && frame_rate_.den > 0; }
  // Writes a sound packet counted from the first picture; true when written
  // or dropped (before the first picture).
  int WriteAudio(const std::shared_ptr<QOMPacket>& pkt, AVRational time_base);
  int WriteAudioNow(const std::shared_ptr<QOMPacket>& pkt, AVRational time_base);
  // Writes what was held, then lets the sound through.
  int FlushHeldAudio();
  // The track's stream, made once.
  void AddSoundStream();
  // Hands a packet of sound to the track (held until the first picture).
  int PushSound(const std::shared_ptr<QOMPacket>& pkt, AVRational time_base);
  // Writes the track's sound up to the pictures written so far, or to their
  // end (`finish`).
  int WriteSound(bool finish);
  int WriteSoundLocked(bool finish);

  // The first picture's time (µs of its input's clock), set by the first
  // video packet; the sound that comes before it waits in held_audio_.
  std::mutex time_mutex_;
  AVRational grid_rate_{0, 1};
  bool origin_known_ = false;
  bool audio_released_ = false;
  // Written by the thread that writes the sound (once it is released).
  bool audio_started_ = false;
  long long audio_shift_us_ = 0;
  long long origin_us_ = 0;
  long long last_video_dts_ = AV_NOPTS_VALUE;
  std::vector<std::pair<std::shared_ptr<QOMPacket>, AVRational>> held_audio_;

  // Made sound: the track, the packets that came before the first picture,
  // and the pictures written (one past the last one's frame).
  std::shared_ptr<SoundTrack> sound_track_;
  std::mutex sound_mutex_;
  std::vector<std::pair<std::shared_ptr<QOMPacket>, AVRational>> held_sound_;
  bool sound_stream_made_ = false;
  bool sound_finished_ = false;
  std::atomic<long long> video_frames_{0};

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
