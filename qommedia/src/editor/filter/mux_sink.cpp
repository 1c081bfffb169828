#include "editor/filter/mux_sink.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

#include "av_toolbox/sound_track.h"
#include "av_toolbox/stream_util.h"
#include "llog.h"

namespace vlq {

namespace {

const AVRational kSinkMicroseconds = {1, 1000000};

// FFmpeg's MP4 writer ignores the dictionary entries; it writes the
// spherical-video boxes from stream side data.
void AddSphericalSideData(AVStream* stream, const std::string& mapping, const std::string& stereo) {
  if (mapping == "equirectangular") {
    size_t size = 0;
    AVSphericalMapping* spherical = av_spherical_alloc(&size);
    LLOG_CHECK(spherical != nullptr);
    spherical->projection = AV_SPHERICAL_EQUIRECTANGULAR;
    if (av_stream_add_side_data(stream, AV_PKT_DATA_SPHERICAL, reinterpret_cast<uint8_t*>(spherical), size) < 0) {
      av_free(spherical);
    }
  }
  if (stereo == "top-bottom" || stereo == "mono") {
    AVStereo3D* stereo3d = av_stereo3d_alloc();
    LLOG_CHECK(stereo3d != nullptr);
    stereo3d->type = stereo == "top-bottom" ? AV_STEREO3D_TOPBOTTOM : AV_STEREO3D_2D;
    if (av_stream_add_side_data(stream, AV_PKT_DATA_STEREO3D, reinterpret_cast<uint8_t*>(stereo3d),
                                sizeof(AVStereo3D)) < 0) {
      av_free(stereo3d);
    }
  }
}

}  // namespace

MuxSink::MuxSink(const std::string& format_name, const std::string& output_path) : output_path_(output_path) {
  // FFmpeg writes the spherical and stereo boxes in the "mp4" flavour of the
  // file format only: a QuickTime destination is written in that flavour,
  // which QuickTime reads, rather than losing them.
  auto fmt_ctx = NewOutputAVFormatContext(format_name == "mov" ? "mp4" : format_name, output_path);
  // Without it the MP4 writer drops the spherical and stereo side data.
  fmt_ctx->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  muxer_ = std::make_unique<Muxer>(fmt_ctx);
}

MuxSink::~MuxSink() { muxer_.reset(); }

bool MuxSink::Init(MediaContext* ctx) {
  const AVMediaType type = ctx->input_stream->codecpar->codec_type;
  std::shared_ptr<AVStream> stream;
  if (type == AVMEDIA_TYPE_AUDIO && sound_track_ && Timed()) {
    // Decoded into the track; the file's stream is the track's.
    AddSoundStream();
    sound_track_->DecodeFrom(*ctx->input_stream, ctx->source_path);
    return true;
  }
  if (type == AVMEDIA_TYPE_VIDEO) {
    stream = muxer_->GetVideoStream();
    ConfigVideoStream(stream);
    video_time_base_ = ctx->input_stream->time_base;
    if (Timed()) grid_rate_ = frame_rate_;
  } else if (type == AVMEDIA_TYPE_AUDIO) {
    stream = muxer_->GetAudioStream();
    ConfigAudioStream(stream);
    audio_time_base_ = ctx->input_stream->time_base;
  } else {
    LLOG(WARNING) << "codec type unknown:" << static_cast<int>(type);
    return false;
  }
  if (!stream) {
    LLOG(ERROR) << "mux_sink: init after close,file:" << output_path_;
    return false;
  }
  LLOG_CHECK(avcodec_parameters_copy(stream->codecpar, ctx->output_stream.codecpar.get()) >= 0);
  stream->codecpar->codec_tag = 0;
  if (type == AVMEDIA_TYPE_VIDEO && grid_rate_.num > 0) {
    // One tick a frame: the MP4 writer makes its time scale a multiple of
    // it, so every time is exact; Matroska and FLV keep their milliseconds.
    // The stated rate is what their readers take the frame rate from.
    stream->time_base = av_inv_q(grid_rate_);
    stream->avg_frame_rate = grid_rate_;
    stream->r_frame_rate = grid_rate_;
  }
  // The sound stream after the video's, whether or not an input has sound.
  if (type == AVMEDIA_TYPE_VIDEO && sound_track_ && Timed()) AddSoundStream();
  return true;
}

void MuxSink::AddSoundStream() {
  if (sound_stream_made_) return;
  sound_stream_made_ = true;
  std::shared_ptr<AVStream> stream = muxer_->GetAudioStream();
  ConfigAudioStream(stream);
  LLOG_CHECK(avcodec_parameters_copy(stream->codecpar, sound_track_->parameters()) >= 0);
  stream->codecpar->codec_tag = 0;
  stream->time_base = sound_track_->time_base();
  audio_time_base_ = sound_track_->time_base();
  // The encoder's priming comes before the first picture: Matroska can keep
  // it there (MP4 does, with an edit list) instead of moving every stream
  // after it; it stores no decoding times that could go below 0.
  const std::string container = muxer_->fmt_ctx()->oformat->name;
  if (container == "matroska" || container == "webm") {
    muxer_->fmt_ctx()->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  }
}

bool MuxSink::ConfigVideoStream(const std::shared_ptr<AVStream>& stream) {
  if (spherical_mapping_.empty() || stereo_mode_.empty()) return true;
  av_dict_set(&stream->metadata, "spherical_mapping", spherical_mapping_.c_str(), 0);
  av_dict_set(&stream->metadata, "stereo_3d", stereo_mode_.c_str(), 0);
  // Init may run again for the same stream: side data once.
  if (av_stream_get_side_data(stream.get(), AV_PKT_DATA_SPHERICAL, nullptr) == nullptr &&
      av_stream_get_side_data(stream.get(), AV_PKT_DATA_STEREO3D, nullptr) == nullptr) {
    AddSphericalSideData(stream.get(), spherical_mapping_, stereo_mode_);
  }
  if (fragmented_) {
    // FFmpeg 5 keeps the output format read-only; the MP4 writer's own option
    // gives fragments that a flush (a null packet) ends.
    av_opt_set(muxer_->fmt_ctx()->priv_data, "movflags", "frag_custom+empty_moov", 0);
  }
  return true;
}

bool MuxSink::ConfigAudioStream(const std::shared_ptr<AVStream>& stream) {
  if (spatial_audio_) av_dict_set(&stream->metadata, "spatial_audio", "1", 0);
  return true;
}

bool MuxSink::EnsureOpen() {
  std::lock_guard<std::mutex> lock(open_mutex_);
  if (!opened_) {
    opened_ = true;
    open_ok_ = muxer_->Open() == 0;
  }
  return open_ok_;
}

bool MuxSink::Open() {
  std::lock_guard<std::mutex> lock(open_mutex_);
  if (opened_) return false;
  opened_ = true;
  open_ok_ = muxer_->Open() == 0;
  return open_ok_;
}

bool MuxSink::Filter(MediaContext* ctx, const std::shared_ptr<QOMPacket>& pkt) {
  if (!EnsureOpen()) return false;
  // Each packet in the time base of the stream it came from: a sink fed by
  // several files (a join) sees a different one per file.
  const bool own_base = ctx != nullptr && ctx->input_stream != nullptr;
  int ret = 0;
  if (pkt->media_type == AVMEDIA_TYPE_AUDIO) {
    const AVRational time_base = own_base ? ctx->input_stream->time_base : audio_time_base_;
    if (sound_track_ && Timed()) {
      ret = PushSound(pkt, time_base);
    } else {
      ret = Timed() ? WriteAudio(pkt, time_base) : muxer_->WriteAudioPacket(pkt, time_base);
    }
  } else if (pkt->media_type == AVMEDIA_TYPE_VIDEO) {
    if (fragmented_ && ++fragment_count_ % fragment_interval_ == 0) {
      av_write_frame(muxer_->fmt_ctx(), nullptr);
      fragment_count_ = 0;
      LLOG(VERBOSE) << "new fragment.";
    }
    AVRational time_base = own_base ? ctx->input_stream->time_base : video_time_base_;
    bool release_audio = false;
    if (Timed()) {
      std::lock_guard<std::mutex> lock(time_mutex_);
      if (!origin_known_) {
        // The first packet out of the encoder (and of a file) is its first
        // picture, shown first.
        origin_known_ = true;
        origin_us_ = av_rescale_q(pkt->pts, time_base, kSinkMicroseconds);
        release_audio = true;
      }
      const AVRational frame = av_inv_q(grid_rate_);
      const long long origin = av_rescale_q(origin_us_, kSinkMicroseconds, time_base);
      const auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
      pkt->pts = av_rescale_q_rnd(pkt->pts - origin, time_base, frame, rnd);
      pkt->dts = av_rescale_q_rnd(pkt->dts - origin, time_base, frame, rnd);
      // Times a frame apart stay apart; these only keep a file whose input
      // times are off the grid by half a frame writable.
      if (last_video_dts_ != AV_NOPTS_VALUE && pkt->dts <= last_video_dts_) pkt->dts = last_video_dts_ + 1;
      if (pkt->pts < pkt->dts) pkt->pts = pkt->dts;
      last_video_dts_ = pkt->dts;
      pkt->duration = 1;
      time_base = frame;
    }
    // The writer empties the packet.
    const long long shown_until = pkt->pts + 1;
    ret = muxer_->WriteVideoPacket(pkt, time_base);
    if (ret == 0 && release_audio && !sound_track_) ret = FlushHeldAudio();
    if (ret == 0 && sound_track_ && Timed()) {
      if (shown_until > video_frames_) video_frames_ = shown_until;
      ret = WriteSound(false);
    }
  } else {
    LLOG(WARNING) << "mux_sink: unknown type";
    return true;
  }
  if (ret != 0) write_failed_ = true;
  if (ret == 0 && pkt->media_type == AVMEDIA_TYPE_VIDEO) ++video_packets_;
  return ret == 0;
}

int MuxSink::WriteAudio(const std::shared_ptr<QOMPacket>& pkt, AVRational time_base) {
  {
    std::lock_guard<std::mutex> lock(time_mutex_);
    if (!audio_released_) {
      held_audio_.emplace_back(pkt, time_base);
      return 0;
    }
  }
  return WriteAudioNow(pkt, time_base);
}

int MuxSink::WriteAudioNow(const std::shared_ptr<QOMPacket>& pkt, AVRational time_base) {
  const long long origin = av_rescale_q(origin_us_, kSinkMicroseconds, time_base);
  if (!audio_started_) {
    // Sound before the first picture would start the file before it.
    long long shift = 0;
    if (sound_from_first_picture_) {
      // The frame that sounds nearest the first picture starts with it.
      const long long frame = std::max<long long>(pkt->duration, 1);
      if (2 * (origin - pkt->pts) > frame) return 0;
      if (2 * (pkt->pts - origin) <= frame) shift = origin - pkt->pts;
    } else if (pkt->pts < origin) {
      return 0;
    }
    audio_started_ = true;
    audio_shift_us_ = av_rescale_q(shift, time_base, kSinkMicroseconds);
  }
  const long long moved = origin - av_rescale_q(audio_shift_us_, kSinkMicroseconds, time_base);
  pkt->pts -= moved;
  pkt->dts -= moved;
  return muxer_->WriteAudioPacket(pkt, time_base);
}

int MuxSink::FlushHeldAudio() {
  // In order: sound that comes in meanwhile waits behind what is held.
  for (;;) {
    std::pair<std::shared_ptr<QOMPacket>, AVRational> next;
    {
      std::lock_guard<std::mutex> lock(time_mutex_);
      origin_known_ = true;
      if (held_audio_.empty()) {
        audio_released_ = true;
        return 0;
      }
      next = held_audio_.front();
      held_audio_.erase(held_audio_.begin());
    }
    const int ret = WriteAudioNow(next.first, next.second);
    if (ret != 0) return ret;
  }
}

int MuxSink::PushSound(const std::shared_ptr<QOMPacket>& pkt, AVRational time_base) {
  std::lock_guard<std::mutex> sound(sound_mutex_);
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(time_mutex_);
    known = origin_known_;
  }
  held_sound_.emplace_back(pkt, time_base);
  // Laid from the first picture: held until it is known.
  return known ? WriteSoundLocked(false) : 0;
}

int MuxSink::WriteSound(bool finish) {
  std::lock_guard<std::mutex> sound(sound_mutex_);
  return WriteSoundLocked(finish);
}

int MuxSink::WriteSoundLocked(bool finish) {
  if (sound_finished_) return 0;
  long long origin = 0;
  {
    std::lock_guard<std::mutex> lock(time_mutex_);
    origin = origin_us_;
  }
  for (const auto& held : held_sound_) sound_track_->Push(*held.first, held.second, origin);
  held_sound_.clear();
  SoundTrack::Packets packets;
  const bool encoded =
      finish ? sound_track_->Finish(video_frames_, packets) : sound_track_->EncodeUntil(video_frames_, packets);
  if (finish) sound_finished_ = true;
  for (const auto& packet : packets) {
    const int ret = muxer_->WriteAudioPacket(packet, sound_track_->time_base());
    if (ret != 0) return ret;
  }
  return encoded ? 0 : AVERROR_EXTERNAL;
}

void MuxSink::Close(MediaContext* ctx) {
  if (sound_track_ && Timed()) {
    bool pictures = false;
    {
      std::lock_guard<std::mutex> lock(time_mutex_);
      pictures = origin_known_;
    }
    // The sound ends with the pictures; without any, the file is not made.
    if (pictures && WriteSound(true) != 0) write_failed_ = true;
  }
  // Sound with no picture after it: counted from the file's start.
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(time_mutex_);
    held = !audio_released_ && !held_audio_.empty();
  }
  if (held && EnsureOpen() && FlushHeldAudio() != 0) write_failed_ = true;
  const int ret = muxer_->Close();
  std::lock_guard<std::mutex> lock(open_mutex_);
  if (!closed_) {
    closed_ = true;
    trailer_ok_ = ret == 1;
  }
}

void MuxSink::set_shown_path(const std::string& path) {
  output_path_ = path;
  muxer_->set_shown_path(path);
}

void MuxSink::Interrupt() { muxer_->Interrupt(); }

bool MuxSink::CreatedFile() const {
  std::lock_guard<std::mutex> lock(open_mutex_);
  return open_ok_;
}

bool MuxSink::FinishedCleanly() const {
  std::lock_guard<std::mutex> lock(open_mutex_);
  return open_ok_ && !write_failed_ && closed_ && trailer_ok_;
}

}  // namespace vlq
