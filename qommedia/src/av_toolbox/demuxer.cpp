/*
 * Opens one media file, picks its best streams and hands out its packets tagged by media type.
 * Open comes first: it sets the stream indexes that the getters, the durations and the tagging
 * rely on, and creates the Annex B filter when the H.264 video needs it. NextPacket reads through
 * ReadNextPacket and sends only video through that filter; with no filter it returns packets as
 * stored. The end-of-file flag lasts between calls until Seek clears it.
 */
#include "av_toolbox/demuxer.h"

#include <new>

#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"

namespace vlq {

namespace {
const AVRational kDemuxerMs = {1, 1000};
const AVRational kDemuxerUs = {1, 1000000};
}  // namespace

int BestVideoStream(AVFormatContext& format) {
  return av_find_best_stream(&format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
}

std::vector<int> VideoStreams(const AVFormatContext& format) {
  std::vector<int> streams;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream* stream = format.streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      streams.push_back(static_cast<int>(i));
    }
  }
  return streams;
}

Demuxer::Demuxer(const std::string& path) : path_(path) {}

Demuxer::~Demuxer() {
  Close();
  bsf_.reset();
}

int Demuxer::Open(std::map<std::string, std::string>* options) {
  AVDictionary* dict = nullptr;
  if (options != nullptr) {
    for (const auto& option : *options) av_dict_set(&dict, option.first.c_str(), option.second.c_str(), 0);
  }

  // Memory that ran out is thrown, like any allocation: the job reports it
  // once, not as a clip that cannot be opened.
  fmt_ctx_ = avformat_alloc_context();
  if (fmt_ctx_ == nullptr) {
    // No FFmpeg call has taken the dictionary yet, so it would leak with the throw.
    av_dict_free(&dict);
    throw std::bad_alloc();
  }
  // Set before opening so that it covers the opening too, which is why the context is allocated by
  // hand. FFmpeg keeps `this`, so the object must outlive the input.
  fmt_ctx_->interrupt_callback.callback = InterruptCallback;
  fmt_ctx_->interrupt_callback.opaque = this;

  int ret = avformat_open_input(&fmt_ctx_, path_.c_str(), nullptr, &dict);
  av_dict_free(&dict);  // the options FFmpeg did not take
  if (ret != 0) {
    fmt_ctx_ = nullptr;  // FFmpeg has freed it
    // A container index that could not be allocated reads as invalid data.
    if (ret == AVERROR(ENOMEM) || MemoryNearlyFull()) throw std::bad_alloc();
    LLOG(ERROR) << "avformat open input error:" << FFmpegErrorToString(ret);
    return ret;
  }

  avformat_find_stream_info(fmt_ctx_, nullptr);
  video_index_ = BestVideoStream(*fmt_ctx_);
  audio_index_ = av_find_best_stream(fmt_ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  subtitle_index_ = av_find_best_stream(fmt_ctx_, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
  av_dump_format(fmt_ctx_, 0, fmt_ctx_->url, 0);

  AVStream* video = video_stream();
  // MP4-style extradata is a configuration record whose first byte is its version, 1; Annex B
  // extradata begins with a start code, thus with 0, and needs no filter.
  if (video != nullptr && video->codecpar->codec_id == AV_CODEC_ID_H264 &&
      video->codecpar->extradata != nullptr && video->codecpar->extradata_size > 0 &&
      video->codecpar->extradata[0] == 1) {
    LLOG(VERBOSE) << "check is mp4 format, need filter to annexb";
    bsf_ = std::make_shared<BSFFilter>();
    ret = bsf_->Open("h264_mp4toannexb", video);
    if (ret != 0) {
      // Video we cannot convert is no video: the input probe must find none,
      // and a filter that did not initialise must never be fed. The input
      // stays open until Close.
      video_index_ = -1;
      bsf_.reset();
      return ret;
    }
    // From here on every user of the stream sees the converted configuration.
    avcodec_parameters_copy(video->codecpar, bsf_->ctx()->par_out);
    // Filtered packets are timed in the filter's output time base, and StreamDurationMs converts
    // with this field.
    video->time_base = bsf_->ctx()->time_base_out;
  }
  return 0;
}

void Demuxer::Close() {
  // avformat_close_input also nulls the pointer, so afterwards the getters give null or -1 and
  // reads give EINVAL.
  if (!closed_ && fmt_ctx_ != nullptr) avformat_close_input(&fmt_ctx_);
  closed_ = true;
}

// Below 0 covers both the initial -1 and FFmpeg's negative code for no stream found.
AVStream* Demuxer::video_stream() const { return video_index_ < 0 ? nullptr : StreamAtIndex(video_index_); }

AVStream* Demuxer::audio_stream() const { return audio_index_ < 0 ? nullptr : StreamAtIndex(audio_index_); }

AVStream* Demuxer::StreamAtIndex(unsigned int index) const {
  if (fmt_ctx_ == nullptr || index >= fmt_ctx_->nb_streams) return nullptr;
  return fmt_ctx_->streams[index];
}

int64_t Demuxer::StreamDurationMs(int index) const {
  if (index < 0) return -1;
  AVStream* st = StreamAtIndex(index);
  if (st == nullptr || st->duration < 0) return -1;  // AV_NOPTS_VALUE is negative too
  // A duration of 450000 in a 1/90000 time base gives 5000 ms.
  return av_rescale_q(st->duration, st->time_base, kDemuxerMs);
}

int64_t Demuxer::video_duration() const { return StreamDurationMs(video_index_); }

int64_t Demuxer::audio_duration() const { return StreamDurationMs(audio_index_); }

int64_t Demuxer::duration() const {
  if (fmt_ctx_ == nullptr || fmt_ctx_->duration < 0) return -1;  // AV_NOPTS_VALUE: not known
  return av_rescale_q(fmt_ctx_->duration, kDemuxerUs, kDemuxerMs);
}

int Demuxer::InterruptCallback(void* opaque) { return static_cast<Demuxer*>(opaque)->interrupted_; }

int Demuxer::ReadNextPacket(std::shared_ptr<QOMPacket>& out) {
  if (fmt_ctx_ == nullptr) {
    out.reset();
    return AVERROR(EINVAL);
  }
  auto pkt = NewPacket();
  const int ret = av_read_frame(fmt_ctx_, pkt.get());
  if (ret != 0) {
    out.reset();
    return ret;
  }
  // An index below 0 matches no packet, so after a failed filter setup nothing is tagged as video
  // here.
  if (pkt->stream_index == video_index_) {
    pkt->media_type = AVMEDIA_TYPE_VIDEO;
  } else if (pkt->stream_index == audio_index_) {
    pkt->media_type = AVMEDIA_TYPE_AUDIO;
  } else if (pkt->stream_index == subtitle_index_) {
    pkt->media_type = AVMEDIA_TYPE_SUBTITLE;
  }
  out = pkt;
  return 0;
}

int Demuxer::NextPacket(std::shared_ptr<QOMPacket>& out) {
  const int code = ReadNextPacket(out);
  if (!bsf_) return code;

  if (code == AVERROR_EOF) {
    // The first end of file goes on to ask the filter for a packet it may still hold; later calls
    // stop here.
    if (eof_) return AVERROR_EOF;
    eof_ = true;
    LLOG(VERBOSE) << "ReadPacket eof.";
  } else if (code != 0) {
    return code;
  } else {
    if (out->media_type != AVMEDIA_TYPE_VIDEO) return 0;
    const int sent = bsf_->SendPacket(out);
    if (sent != 0) LLOG(WARNING) << "bsf_filter, send pkt err:" << FFmpegErrorToString(sent);
  }

  // From here `out` is not null even when the filter gives nothing, so callers must go by the
  // returned code.
  out = NewPacket();
  const int r = bsf_->ReceivePacket(out);
  if (r == AVERROR_EOF) {
    LLOG(VERBOSE) << "filter receive pkt eof";
    return AVERROR_EOF;
  }
  if (r == 0) {
    out->media_type = AVMEDIA_TYPE_VIDEO;
    return 0;
  }
  // After the end of the file EAGAIN would make the caller wait for input that cannot come, so it
  // becomes the end.
  return eof_ ? AVERROR_EOF : r;
}

int Demuxer::Seek(int stream_index, int64_t timestamp, int flags) {
  eof_ = false;
  if (fmt_ctx_ == nullptr) return AVERROR(EINVAL);
  // `timestamp` is in the stream's time base, or in microseconds when `stream_index` is -1.
  return av_seek_frame(fmt_ctx_, stream_index, timestamp, flags);
}

}  // namespace vlq
