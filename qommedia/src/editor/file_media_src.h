#pragma once
// The pipe's packet source for one media file: demuxes it on its own event
// loop, one packet per turn, rebases the timestamps to start at 0 (plus the
// start time given to Start), can play a trimmed range, and hands video and
// audio packets to their sinks.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "av_toolbox/demuxer.h"
#include "editor/filter/media_filter.h"
#include "editor/media_src.h"
#include "eventloop/event.h"
#include "eventloop/event_dispatcher.h"

namespace vlq {

class FileMediaSrc : public MediaSrc, public EventHandler, public std::enable_shared_from_this<FileMediaSrc> {
 public:
  enum EventType : uint32_t {
    kEventStart = 0,
    kEventLoop = 1,
    kEventCancel = 2,
    kEventClose = 3,
    kEventError = 4,
    kEventEnd = 5,
  };

  explicit FileMediaSrc(const std::string& path);
  ~FileMediaSrc() override;

  // Plays only the pictures of [start_ms, end_ms), times counted from the
  // clip's first shown picture (or set_time_origin's point): reads from the
  // key frame before the start, and the pictures before it are decoded but
  // not passed on (the context's shown range). The first picture passed on is the first at or after the
  // start; timestamps count from the start, and sound before it is dropped.
  void set_trim_range(long long start_ms, long long end_ms);
  // Counts a trimmed source's times from `origin_us` on its container's clock
  // (a group's earliest first picture) instead of from its own first shown
  // picture: a clip whose first picture comes later keeps its place.
  void set_time_origin(long long origin_us) {
    time_origin_us_ = origin_us;
    has_time_origin_ = true;
  }
  // Counts times from the file's first presentation instead of its first
  // packet's dts, so that the first picture lands on the start time given to
  // Start (a stream with B-frames otherwise starts its pictures a reorder delay
  // later). Pictures decoded ahead of it get decoding times before the start;
  // sound before it (an encoder's priming) is dropped.
  void set_rebase_on_start_time(bool on) { rebase_on_start_time_ = on; }
  // A trimmed source's sound goes on this long past the end of its pictures
  // (ms): a group file that is joined to the next needs sound to spare at
  // its end, so that the join can keep the sound in step by dropping whole
  // audio frames of the next group's start.
  void set_sound_past_end(long long ms) { sound_past_end_ = ms; }
  // A trimmed source also hands on the audio frame that sounds across its
  // start (its time before 0), for a sink that starts the sound with the
  // first picture (MuxSink::sound_from_first_picture_).
  void set_sound_across_start(bool on) { sound_across_start_ = on; }
  // The audio sink decodes the sound and lays it from the first picture
  // itself: a trimmed source hands on every audio packet it reads, those
  // before its start too (a decoder needs the frames before the first one it
  // keeps: an encoder's priming, the frame that overlaps it).
  void set_sound_decoded(bool on) { sound_decoded_ = on; }
  // Moves the routed sound this much later (µs): for a clip whose writer put
  // its sound ahead of its pictures although both began together.
  void set_sound_lead_us(long long us) { sound_lead_us_ = us; }

  double progress() const override { return progress_.load(); }
  // Opens the file and readies its stages; false with an ERROR naming the
  // file. Memory that ran out is thrown as std::bad_alloc, also when a stage
  // said only that it failed.
  bool Prepare() override;
  void Start(long long start_ms) override;
  // Starts where `previous` (a source of the same sinks that has just ended;
  // called on its thread) stopped: the pictures right after its last picture,
  // to the tick; the sound goes on right after its sound, from the audio
  // frame whose time is nearest that end (the frames before it are dropped),
  // so that no gap or overlap moves the sound against the pictures. `end_ms`,
  // the end it reported, is used when it had no pictures.
  void StartAfter(const FileMediaSrc& previous, long long end_ms);
  void Cancel() override;
  // Closes the sinks once; returns at once when already closed.
  void Close() override;
  void HandleEvent(const std::shared_ptr<Event>& event) override;

  AVStream* video_stream() const;
  AVStream* audio_stream() const;
  int64_t video_duration() const;
  int64_t audio_duration() const;
  // The container's length (ms), which Matroska and FLV give instead of the
  // streams'; -1 unknown.
  int64_t container_duration() const { return demuxer_ ? demuxer_->duration() : -1; }
  bool NeedLoopVideo() const;
  bool NeedLoopAudio() const;

  const std::string& path() const { return path_; }

  std::shared_ptr<MediaSource<std::shared_ptr<QOMPacket>>> video_sink_;
  std::shared_ptr<MediaSource<std::shared_ptr<QOMPacket>>> audio_sink_;

 private:
  static constexpr long long kUnsetDts = -2147483648LL;

  bool Post(uint32_t type);
  void PerformStart();
  void PerformLoop();
  void PerformOnCanceled();
  void PerformOnError();
  void PerformOnEnd();
  void PerformClose(const std::shared_ptr<Event>& event);
  void Launch();
  // One frame at the stream's nominal rate, in its time base; 0 when unknown.
  static long long FramePeriod(const AVStream& stream);
  // How long an audio packet of `stream` sounds when played, in its time
  // base: its own duration or one codec frame, whichever is longer; 0 when
  // neither is known.
  static long long AudioPacketLength(const AVPacket& pkt, const AVStream& stream);
  void NotifyFirstPktDts();
  // Seeks and fixes the first timestamps of a trimmed source.
  void StartTrimmed();
  void RebaseOnStartTime(long long first_pts_us);
  // The first picture the clip shows, on its container's clock.
  long long ShownStartUs() const;
  void CloseSinks();
  void Fail(int code);
  // Fills in the decoding time of a video packet of `stream` (see below).
  void DeriveVideoDts(AVPacket& pkt, const AVStream& stream);

  std::atomic<double> progress_{0.0};
  bool realtime_ = false;
  long long first_video_dts_ = kUnsetDts;
  long long video_start_ = 0;
  long long last_video_dts_ = 0;
  long long max_video_pts_ = 0;  // after the start shift
  // Where the last picture and the last sound handed on stop (after the start
  // shift, each in its stream's time base); unset before the first.
  long long video_end_ = kUnsetDts;
  long long audio_end_ = kUnsetDts;
  // Where the previous file's sound ends (audio time base, after the start
  // shift); unset: none. The first audio frame kept is moved there by
  // audio_shift_, and every later one with it.
  long long audio_from_ = kUnsetDts;
  bool audio_joined_ = false;
  long long audio_shift_ = 0;
  long long sound_past_end_ = 0;
  bool sound_across_start_ = false;
  bool sound_decoded_ = false;
  long long sound_lead_us_ = 0;
  long long first_audio_dts_ = kUnsetDts;
  long long audio_start_ = 0;
  long long last_audio_dts_ = 0;
  long long duration_ = 0;
  // A trimmed source's first shown picture (its clip's time 0), in each
  // stream's time base: the first timestamps are sent counted from there.
  long long video_shown_start_ = 0;
  long long audio_shown_start_ = 0;
  // A container that stores presentation times only (Matroska, WebM) leaves
  // the first packets of a reordered stream without a decoding time, and
  // FFmpeg's later guesses do not continue them. When the first video packet
  // has none, every video packet's time is derived here instead: the
  // smallest of the last few presentation times, as FFmpeg's muxers do.
  // Joins only (set_rebase_on_start_time).
  enum class DtsSource { kUndecided, kFile, kDerived } dts_source_ = DtsSource::kUndecided;
  std::vector<long long> pts_window_;  // sorted, reorder depth + 1 entries
  std::chrono::steady_clock::time_point start_time_{};
  std::string path_;
  bool rebase_on_start_time_ = false;
  bool trim_ = false;
  bool has_time_origin_ = false;
  long long time_origin_us_ = 0;
  long long trim_start_ = 0;
  long long trim_end_ = 0;
  // A trimmed stream is done once a packet reaches the end.
  bool video_done_ = false;
  bool audio_done_ = false;
  MediaContext video_ctx_;
  MediaContext audio_ctx_;
  std::shared_ptr<Demuxer> demuxer_;
  std::shared_ptr<EventDispatcher> dispatcher_;

  // Start, Cancel and Close come from different threads.
  std::mutex control_mutex_;
  bool cancel_requested_ = false;
  bool closed_ = false;
};

}  // namespace vlq
