#include "editor/file_media_src.h"

#include <algorithm>
#include <future>
#include <limits>
#include <new>
#include <thread>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "av_toolbox/clip_rate.h"
#include "av_toolbox/codec_util.h"
#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"

namespace vlq {

namespace {
const AVRational kMilliseconds = {1, 1000};
const AVRational kMicroseconds = {1, 1000000};
}  // namespace

FileMediaSrc::FileMediaSrc(const std::string& path) : path_(path) {}

FileMediaSrc::~FileMediaSrc() { LLOG(VERBOSE) << "~FileMediaSrc:" << path_; }

void FileMediaSrc::set_trim_range(long long start_ms, long long end_ms) {
  trim_ = true;
  trim_start_ = start_ms;
  trim_end_ = end_ms;
}

AVStream* FileMediaSrc::video_stream() const { return demuxer_ ? demuxer_->video_stream() : nullptr; }
AVStream* FileMediaSrc::audio_stream() const { return demuxer_ ? demuxer_->audio_stream() : nullptr; }
int64_t FileMediaSrc::video_duration() const { return demuxer_ ? demuxer_->video_duration() : -1; }
int64_t FileMediaSrc::audio_duration() const { return demuxer_ ? demuxer_->audio_duration() : -1; }
bool FileMediaSrc::NeedLoopVideo() const { return video_stream() != nullptr && video_sink_ != nullptr; }
bool FileMediaSrc::NeedLoopAudio() const { return audio_stream() != nullptr && audio_sink_ != nullptr; }

bool FileMediaSrc::Prepare() {
  demuxer_ = std::make_shared<Demuxer>(path_);
  const int ret = demuxer_->Open(nullptr);
  if (ret != 0) {
    LLOG(ERROR) << path_ << " cannot be opened:" << FFmpegErrorToString(ret);
    return false;
  }
  auto fill = [this](MediaContext& ctx, AVStream* stream) {
    ctx.input_stream = stream;
    ctx.output_stream.codecpar = NewAVCodecParameters();
    avcodec_parameters_copy(ctx.output_stream.codecpar.get(), stream->codecpar);
    ctx.src_index = index_;
    ctx.source_path = path_;
  };
  if (NeedLoopVideo()) {
    fill(video_ctx_, video_stream());
    if (!video_sink_->Init(&video_ctx_)) {
      // Stages (codecs, scalers) that could not get memory often say only
      // that they failed.
      if (MemoryNearlyFull()) throw std::bad_alloc();
      LLOG(ERROR) << path_ << " video stage init failed.";
      return false;
    }
  }
  if (NeedLoopAudio()) {
    fill(audio_ctx_, audio_stream());
    if (!audio_sink_->Init(&audio_ctx_)) {
      if (NeedLoopVideo()) video_sink_->Close(&video_ctx_);
      if (MemoryNearlyFull()) throw std::bad_alloc();
      LLOG(ERROR) << path_ << " audio stage init failed.";
      return false;
    }
  }
  return true;
}

void FileMediaSrc::Start(long long start_ms) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (closed_) return;
  if (NeedLoopVideo()) video_start_ = av_rescale_q(start_ms, kMilliseconds, video_stream()->time_base);
  if (NeedLoopAudio()) audio_start_ = av_rescale_q(start_ms, kMilliseconds, audio_stream()->time_base);
  Launch();
}

void FileMediaSrc::StartAfter(const FileMediaSrc& previous, long long end_ms) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (closed_) return;
  if (NeedLoopVideo()) video_start_ = av_rescale_q(end_ms, kMilliseconds, video_stream()->time_base);
  if (NeedLoopAudio()) audio_start_ = av_rescale_q(end_ms, kMilliseconds, audio_stream()->time_base);
  // The pictures go on where the previous file's last one stops being shown,
  // to the tick: its sound may run on past that (whole audio frames), and
  // starting after the sound would leave a hole in the pictures.
  const AVStream* previous_video = previous.NeedLoopVideo() ? previous.video_stream() : nullptr;
  if (previous_video != nullptr && previous.video_end_ != kUnsetDts) {
    if (NeedLoopVideo()) {
      video_start_ = av_rescale_q(previous.video_end_, previous_video->time_base, video_stream()->time_base);
    }
    if (NeedLoopAudio()) {
      audio_start_ = av_rescale_q(previous.video_end_, previous_video->time_base, audio_stream()->time_base);
    }
  }
  // Sound of this file that would overlap the previous file's is dropped.
  const AVStream* previous_audio = previous.NeedLoopAudio() ? previous.audio_stream() : nullptr;
  if (previous_audio != nullptr && previous.audio_end_ != kUnsetDts && NeedLoopAudio()) {
    audio_from_ = av_rescale_q(previous.audio_end_, previous_audio->time_base, audio_stream()->time_base);
  }
  Launch();
}

void FileMediaSrc::Launch() {
  dispatcher_ = std::make_shared<EventDispatcher>();
  dispatcher_->name = path_;
  dispatcher_->Run();
  Post(kEventStart);
  // A cancel that came before the loop existed is answered now.
  if (cancel_requested_) Post(kEventCancel);
}

void FileMediaSrc::Cancel() {
  video_ctx_.cancel = true;
  audio_ctx_.cancel = true;
  if (video_sink_) video_sink_->Cancel(&video_ctx_);
  if (audio_sink_) audio_sink_->Cancel(&audio_ctx_);
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Closing: the flags above stop what the chains still flush; no loop is
  // left to answer.
  if (closed_) return;
  if (!dispatcher_) {
    cancel_requested_ = true;
    return;
  }
  Post(kEventCancel);
}

void FileMediaSrc::Close() {
  std::unique_lock<std::mutex> lock(control_mutex_);
  if (closed_) return;
  closed_ = true;
  if (!dispatcher_) {
    // Never started: no loop to do it.
    lock.unlock();
    CloseSinks();
    LLOG(VERBOSE) << "file_media_src:" << path_ << " closed";
    return;
  }
  std::promise<void> done;
  auto event = NewEvent(kEventClose, shared_from_this(), dispatcher_);
  event->SetData("pr", &done);
  const bool posted = event->Post();
  lock.unlock();
  if (posted) done.get_future().wait();
  dispatcher_->Release();
  LLOG(VERBOSE) << "file_media_src:" << path_ << " closed";
}

bool FileMediaSrc::Post(uint32_t type) { return NewEvent(type, shared_from_this(), dispatcher_)->Post(); }

void FileMediaSrc::HandleEvent(const std::shared_ptr<Event>& event) {
  switch (event->type()) {
    case kEventStart:
      LLOG(VERBOSE) << "file media src to start.";
      PerformStart();
      break;
    case kEventLoop:
      PerformLoop();
      break;
    case kEventCancel:
      PerformOnCanceled();
      break;
    case kEventClose:
      PerformClose(event);
      break;
    case kEventError:
      PerformOnError();
      break;
    case kEventEnd:
      PerformOnEnd();
      break;
    default:
      break;
  }
}

void FileMediaSrc::PerformStart() {
  long long file_ms = std::max(demuxer_->video_duration(), demuxer_->audio_duration());
  duration_ = file_ms;
  // The file's length runs from its own first picture.
  if (trim_ && has_time_origin_ && file_ms >= 0) file_ms += (ShownStartUs() - time_origin_us_) / 1000;
  if (trim_) {
    duration_ = (file_ms < 0 ? trim_end_ : std::min(file_ms, trim_end_)) - trim_start_;
    StartTrimmed();
  }
  start_time_ = std::chrono::steady_clock::now();
  Post(kEventLoop);
}

void FileMediaSrc::StartTrimmed() {
  AVStream* video = video_stream();
  // Times count from the first picture the clip shows (or the group's,
  // set_time_origin), not from its first stored packet: an MP4 edit list
  // hides the pictures stored before it, and with B-frames the first packets
  // decode ahead of it.
  const long long shown_us = has_time_origin_ ? time_origin_us_ : ShownStartUs();
  const long long start_us = shown_us + av_rescale_q(trim_start_, kMilliseconds, kMicroseconds);
  if (trim_start_ > 0) {
    // The index holds decoding times, which run a reorder delay ahead of the
    // pictures': from a little earlier, the key frame found is shown at or
    // before the start. The pictures before the start are decoded, not passed on.
    long long margin_us = 100000;
    if (video != nullptr) {
      // Frames of irregular times have no nominal rate (FFmpeg gives their
      // time base): their average.
      const AVRational rate = ClipRateOf(*video).rate;
      if (rate.num > 0 && rate.den > 0) {
        margin_us = av_rescale_q(std::max(0, video->codecpar->video_delay) + 2, av_inv_q(rate), kMicroseconds);
      }
    }
    // Up to the clip's first picture there is nothing to skip, and FLV's
    // seek there fails the source.
    if (start_us - margin_us > ShownStartUs()) demuxer_->Seek(-1, start_us - margin_us, AVSEEK_FLAG_BACKWARD);
  }
  if (video != nullptr) {
    first_video_dts_ = av_rescale_q(start_us, kMicroseconds, video->time_base);
    video_shown_start_ = first_video_dts_ - av_rescale_q(trim_start_, kMilliseconds, video->time_base);
    video_ctx_.shown_from = video_start_;
    if (duration_ >= 0) video_ctx_.shown_until = video_start_ + av_rescale_q(duration_, kMilliseconds, video->time_base);
  }
  if (AVStream* audio = audio_stream()) {
    first_audio_dts_ = av_rescale_q(start_us, kMicroseconds, audio->time_base);
    audio_shown_start_ = first_audio_dts_ - av_rescale_q(trim_start_, kMilliseconds, audio->time_base);
  }
  NotifyFirstPktDts();
}

long long FileMediaSrc::ShownStartUs() const {
  const AVStream* video = video_stream();
  if (video == nullptr || video->start_time == AV_NOPTS_VALUE) return 0;
  return av_rescale_q(video->start_time, video->time_base, kMicroseconds);
}

void FileMediaSrc::Fail(int code) {
  error_code_ = code;
  Post(kEventError);
}

void FileMediaSrc::PerformLoop() {
  // After a cancel nothing more goes down the chains.
  if (video_ctx_.cancel || audio_ctx_.cancel) return;

  std::shared_ptr<QOMPacket> pkt;
  const int ret = demuxer_->NextPacket(pkt);
  if (ret == AVERROR_EOF) {
    Post(kEventEnd);
    return;
  }
  if (ret == AVERROR(EAGAIN)) {
    Post(kEventLoop);
    return;
  }
  // Memory that ran out is thrown, like any allocation: the job reports it.
  if (ret == AVERROR(ENOMEM)) throw std::bad_alloc();
  if (ret != 0 && MemoryNearlyFull()) throw std::bad_alloc();
  if (ret != 0) {
    LLOG(ERROR) << path_ << " read packet error:" << FFmpegErrorToString(ret);
    Fail(1);
    return;
  }
  const bool is_video = pkt->media_type == AVMEDIA_TYPE_VIDEO;
  const bool is_audio = pkt->media_type == AVMEDIA_TYPE_AUDIO;
  AVStream* stream = demuxer_->StreamAtIndex(pkt->stream_index);
  if ((!is_video && !is_audio) || stream == nullptr) {
    Post(kEventLoop);
    return;
  }
  // Only where the packets are written again as they are (a join): a
  // decoder does not need them, and a lens keeps the times it always had.
  if (rebase_on_start_time_ && is_video && video_stream() != nullptr &&
      pkt->stream_index == video_stream()->index) {
    DeriveVideoDts(*pkt, *stream);
  }
  if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = pkt->pts == AV_NOPTS_VALUE ? 0 : pkt->pts;
  if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;

  if (first_video_dts_ == kUnsetDts && first_audio_dts_ == kUnsetDts && rebase_on_start_time_) {
    RebaseOnStartTime(av_rescale_q(pkt->pts, stream->time_base, kMicroseconds));
  }
  if (first_video_dts_ == kUnsetDts && first_audio_dts_ == kUnsetDts) {
    // Whichever stream comes first fixes both starts.
    AVStream* other = is_video ? audio_stream() : video_stream();
    long long& own_first = is_video ? first_video_dts_ : first_audio_dts_;
    long long& other_first = is_video ? first_audio_dts_ : first_video_dts_;
    own_first = pkt->dts;
    if (other != nullptr) other_first = av_rescale_q(pkt->dts, stream->time_base, other->time_base);
    NotifyFirstPktDts();
  }
  const long long first = is_video ? first_video_dts_ : first_audio_dts_;
  pkt->pts -= first;
  pkt->dts -= first;
  // Priming before the first presented sound, or sound before the trim's
  // first picture: it would overlap whatever played before this file's
  // start, or play before the first picture. Asked to, a trimmed source
  // hands on the frame that sounds across its start too.
  const bool across_start = sound_across_start_ && trim_ && !rebase_on_start_time_;
  if (is_audio && !sound_decoded_ && (rebase_on_start_time_ || trim_) &&
      (across_start ? pkt->pts + AudioPacketLength(*pkt, *stream) <= 0 : pkt->pts < 0)) {
    Post(kEventLoop);
    return;
  }
  const long long t = av_rescale_q(pkt->dts, stream->time_base, kMilliseconds);

  if (realtime_) {
    const long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start_time_)
                                  .count();
    if (t > elapsed) std::this_thread::sleep_for(std::chrono::milliseconds(t - elapsed));
  }

  const bool routed_video = is_video && NeedLoopVideo() && pkt->stream_index == video_stream()->index;
  const bool routed_audio = is_audio && NeedLoopAudio() && pkt->stream_index == audio_stream()->index;
  if (trim_) {
    bool& done = is_video ? video_done_ : audio_done_;
    if (t >= (is_video ? duration_ : duration_ + sound_past_end_)) done = true;
    if (done) {
      // Each routed stream ends on its own; the source ends when all have.
      const bool all_done = (!NeedLoopVideo() || video_done_) && (!NeedLoopAudio() || audio_done_);
      Post(all_done ? kEventEnd : kEventLoop);
      return;
    }
  }
  // Unknown or empty length: the progress stays at 0 until the end.
  // Packets decoded ahead of the first picture may lie before 0.
  if (duration_ > 0) progress_ = std::max(0.0, static_cast<double>(t) / static_cast<double>(duration_));

  if (is_video) {
    pkt->pts += video_start_;
    pkt->dts += video_start_;
    last_video_dts_ = pkt->dts;
    max_video_pts_ = std::max<long long>(max_video_pts_, pkt->pts);
    if (routed_video) {
      const long long end = pkt->pts + (pkt->duration > 0 ? pkt->duration : FramePeriod(*stream));
      video_end_ = video_end_ == kUnsetDts ? end : std::max(video_end_, end);
    }
  } else {
    pkt->pts += audio_start_;
    pkt->dts += audio_start_;
    const long long length = AudioPacketLength(*pkt, *stream);
    if (routed_audio && audio_from_ != kUnsetDts && !audio_joined_) {
      // Players play a file's audio frames one after another whatever their
      // times say: the sound goes on right where the previous file's ends,
      // from the frame whose own time is nearest there. Each join is then
      // off by less than half an audio frame, and the errors never add up
      // (dropping only what overlaps, or appending the previous file's
      // overrun whole, moved the sound by the overrun at every join).
      const long long early = audio_from_ - pkt->pts;
      if (length > 0 ? 2 * early >= length : early > 0) {
        Post(kEventLoop);
        return;
      }
      // A hole of more than a frame is the file's own (sound that starts
      // late): it keeps its time.
      if (early >= -length) audio_shift_ = early;
      audio_joined_ = true;
    }
    if (routed_audio) {
      const long long moved = audio_shift_ + av_rescale_q(sound_lead_us_, kMicroseconds, stream->time_base);
      pkt->pts += moved;
      pkt->dts += moved;
    }
    last_audio_dts_ = pkt->dts;
    if (routed_audio && length > 0) {
      const long long end = pkt->pts + length;
      audio_end_ = audio_end_ == kUnsetDts ? end : std::max(audio_end_, end);
    }
  }

  MediaContext* ctx = nullptr;
  MediaSource<std::shared_ptr<QOMPacket>>* sink = nullptr;
  if (routed_video) {
    ctx = &video_ctx_;
    sink = video_sink_.get();
  } else if (routed_audio) {
    ctx = &audio_ctx_;
    sink = audio_sink_.get();
  }
  if (sink != nullptr && !sink->Filter(ctx, pkt)) {
    // The stage said why (a damaged picture, a failed encoder).
    LLOG(WARNING) << path_ << " packet refused by its stage, status:" << ctx->status;
    Fail(ctx->status);
    return;
  }
  Post(kEventLoop);
}

void FileMediaSrc::DeriveVideoDts(AVPacket& pkt, const AVStream& stream) {
  if (dts_source_ == DtsSource::kUndecided) {
    dts_source_ = pkt.dts == AV_NOPTS_VALUE && pkt.pts != AV_NOPTS_VALUE ? DtsSource::kDerived : DtsSource::kFile;
  }
  if (dts_source_ != DtsSource::kDerived || pkt.pts == AV_NOPTS_VALUE) return;
  if (pts_window_.empty()) {
    // A deeper window than the stream's reorder depth still gives valid times
    // (rising, never after the presentation); a shallower one would not.
    constexpr int kMaxReorder = 16;
    const int depth = std::min(kMaxReorder, std::max(1, stream.codecpar->video_delay));
    long long frame = pkt.duration;
    if (frame <= 0) {
      const AVRational rate = stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
      frame = rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), stream.time_base) : 0;
    }
    frame = std::max(1LL, frame);
    // The pictures before the first one, a frame apart: the first packets
    // decode that far ahead of it.
    for (int i = depth; i >= 1; --i) pts_window_.push_back(pkt.pts - i * frame);
    pts_window_.push_back(pkt.pts);
  } else {
    pts_window_.front() = pkt.pts;
    for (size_t i = 0; i + 1 < pts_window_.size() && pts_window_[i] > pts_window_[i + 1]; ++i) {
      std::swap(pts_window_[i], pts_window_[i + 1]);
    }
  }
  pkt.dts = pts_window_.front();
}

long long FileMediaSrc::FramePeriod(const AVStream& stream) {
  const AVRational rate = ClipRateOf(stream).rate;
  if (rate.num <= 0 || rate.den <= 0) return 0;
  return av_rescale_q(1, av_inv_q(rate), stream.time_base);
}

long long FileMediaSrc::AudioPacketLength(const AVPacket& pkt, const AVStream& stream) {
  const AVCodecParameters* par = stream.codecpar;
  const long long frame = par->frame_size > 0 && par->sample_rate > 0
                              ? av_rescale_q(par->frame_size, AVRational{1, par->sample_rate}, stream.time_base)
                              : 0;
  // A file's last AAC frame may say it is shorter (MP4 cuts the encoder's
  // padding by its duration), but a player plays it whole.
  return std::max<long long>(pkt.duration, frame);
}

void FileMediaSrc::RebaseOnStartTime(long long first_pts_us) {
  // The first picture shown becomes 0, so that the pictures of joined files
  // follow each other without a hole; sound before it (an audio encoder's
  // priming) is then dropped. Without pictures, the earliest presentation
  // time: the streams' start times, or an earlier first packet.
  long long start_us = first_pts_us;
  AVStream* video = NeedLoopVideo() ? video_stream() : nullptr;
  if (video != nullptr && video->start_time != AV_NOPTS_VALUE) {
    start_us = av_rescale_q(video->start_time, video->time_base, kMicroseconds);
  } else {
    for (AVStream* stream : {video, NeedLoopAudio() ? audio_stream() : nullptr}) {
      if (stream == nullptr || stream->start_time == AV_NOPTS_VALUE) continue;
      const long long us = av_rescale_q(stream->start_time, stream->time_base, kMicroseconds);
      if (start_us == AV_NOPTS_VALUE || us < start_us) start_us = us;
    }
  }
  if (video_stream() != nullptr) first_video_dts_ = av_rescale_q(start_us, kMicroseconds, video_stream()->time_base);
  if (audio_stream() != nullptr) first_audio_dts_ = av_rescale_q(start_us, kMicroseconds, audio_stream()->time_base);
  NotifyFirstPktDts();
}

void FileMediaSrc::NotifyFirstPktDts() {
  if (NeedLoopVideo()) {
    MediaNotify notify;
    notify.type = MediaNotify::kFirstVideoTimestamp;
    notify.data = first_video_dts_ - video_shown_start_;
    video_sink_->Notify(&video_ctx_, notify);
  }
  if (NeedLoopAudio()) {
    MediaNotify notify;
    notify.type = MediaNotify::kFirstAudioTimestamp;
    notify.data = first_audio_dts_ - audio_shown_start_;
    audio_sink_->Notify(&audio_ctx_, notify);
  }
}

void FileMediaSrc::PerformOnCanceled() {
  if (state_callback_) state_callback_(kMediaSrcCanceled, nullptr);
}

void FileMediaSrc::PerformOnError() {
  video_ctx_.cancel = true;
  audio_ctx_.cancel = true;
  if (state_callback_) state_callback_(kMediaSrcError, nullptr);
}

void FileMediaSrc::PerformOnEnd() {
  LLOG(VERBOSE) << path_ << " on end.";
  MediaNotify eof;
  eof.type = MediaNotify::kEndOfStream;
  if (NeedLoopVideo()) video_sink_->Notify(&video_ctx_, eof);
  if (NeedLoopAudio()) audio_sink_->Notify(&audio_ctx_, eof);
  // The decoder's last pictures come out at the end: one of them damaged
  // fails the source as a damaged packet would have.
  if (NeedLoopVideo() && video_ctx_.status == MediaContext::kDecoderError) {
    error_code_ = video_ctx_.status;
    PerformOnError();
    return;
  }
  progress_ = 1.0;
  if (!state_callback_) return;

  long long end = -1;
  if (NeedLoopAudio()) {
    const AVCodecParameters* par = audio_stream()->codecpar;
    // No sample rate: no length to add.
    const double frame_ms = par->sample_rate > 0 ? par->frame_size * 1000.0 / par->sample_rate : 0.0;
    LLOG(INFO) << "estimate audio frame duration:" << frame_ms;
    end = static_cast<long long>(frame_ms + av_rescale_q(last_audio_dts_, audio_stream()->time_base, kMilliseconds));
  }
  if (NeedLoopVideo()) {
    const AVRational rate = video_stream()->avg_frame_rate;
    const int frame_ms = rate.num != 0 ? rate.den * 1000 / rate.num : 0;
    LLOG(INFO) << "estimate video frame duration:" << frame_ms;
    // The last picture shown, which with B-frames is not the last decoded.
    const long long last = std::max(last_video_dts_, max_video_pts_);
    end = std::max<long long>(end, av_rescale_q(last, video_stream()->time_base, kMilliseconds) + frame_ms);
  }
  state_callback_(kMediaSrcEnded, end);
}

void FileMediaSrc::CloseSinks() {
  if (NeedLoopVideo()) video_sink_->Close(&video_ctx_);
  if (NeedLoopAudio()) audio_sink_->Close(&audio_ctx_);
}

void FileMediaSrc::PerformClose(const std::shared_ptr<Event>& event) {
  LLOG(VERBOSE) << "perform close";
  CloseSinks();
  std::promise<void>* done = nullptr;
  if (event->GetDataCopy("pr", done) && done) done->set_value();
  dispatcher_->Stop();
}

}  // namespace vlq
