/*
 * Drives one FFmpeg output context from header to trailer. Streams are added first, since the
 * header describes them; Open then starts the file, and packets are accepted until Close. One
 * mutex covers opening, writing and closing, and opened_, read under it, decides whether a packet
 * or a trailer may still be written. Interrupt stays outside that mutex and reaches blocked I/O
 * through an atomic flag that FFmpeg polls.
 */
#include "av_toolbox/muxer.h"

#include <cstdio>

#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/stream_util.h"
#include "llog.h"

namespace vlq {

Muxer::Muxer(const std::shared_ptr<AVFormatContext>& fmt_ctx) : fmt_ctx_(fmt_ctx) {}

Muxer::~Muxer() {
  Close();
  // A failed trailer leaves the file open; nothing more can be written to it.
  if (fmt_ctx_ && WritesFile()) avio_closep(&fmt_ctx_->pb);
  video_stream_.reset();
  audio_stream_.reset();
  fmt_ctx_.reset();
}

// The reference is to the member itself, which becomes empty once Close has run.
std::shared_ptr<AVStream>& Muxer::GetVideoStream() {
  if (!video_stream_ && fmt_ctx_) video_stream_ = AddAVStream(fmt_ctx_);
  return video_stream_;
}

std::shared_ptr<AVStream>& Muxer::GetAudioStream() {
  if (!audio_stream_ && fmt_ctx_) audio_stream_ = AddAVStream(fmt_ctx_);
  return audio_stream_;
}

// Formats flagged AVFMT_NOFILE do their own I/O, so pb is neither opened nor closed for them.
bool Muxer::WritesFile() const { return !(fmt_ctx_->oformat->flags & AVFMT_NOFILE); }

std::string Muxer::Path() const {
  if (!shown_path_.empty()) return shown_path_;
  return fmt_ctx_ && fmt_ctx_->url ? fmt_ctx_->url : "";
}

int Muxer::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set before avio_open2 so that opening can be interrupted too. FFmpeg keeps the raw this
  // pointer, so the Muxer must outlive the I/O.
  fmt_ctx_->interrupt_callback.callback = InterruptCallback;
  fmt_ctx_->interrupt_callback.opaque = this;

  if (WritesFile()) {
    const int ret = avio_open2(&fmt_ctx_->pb, fmt_ctx_->url, AVIO_FLAG_WRITE, &fmt_ctx_->interrupt_callback,
                               nullptr);
    if (ret < 0) {
      avio_closep(&fmt_ctx_->pb);
      ThrowIfMemoryRanOut(ret);
      LLOG(ERROR) << "avio open error:" << FFmpegErrorToString(ret) << ",file:" << Path();
      return ret;
    }
  }

  const int ret = avformat_write_header(fmt_ctx_.get(), nullptr);
  if (ret < 0) {
    // Without a header the file is of no use to anyone: do not leave it behind.
    if (WritesFile()) {
      avio_closep(&fmt_ctx_->pb);
      std::remove(fmt_ctx_->url);
    }
    // Thrown only after the clean-up above, so running out of memory leaves no partial file
    // either.
    ThrowIfMemoryRanOut(ret);
    LLOG(ERROR) << "writer header error:" << FFmpegErrorToString(ret) << ",file:" << Path();
    return ret;
  }

  av_dump_format(fmt_ctx_.get(), 0, fmt_ctx_->url, 1);
  opened_ = true;
  return 0;
}

int Muxer::WriteVideoPacket(const std::shared_ptr<AVPacket>& pkt, const AVRational& time_base) {
  return WriteStreamPacket(video_stream_, pkt, time_base);
}

int Muxer::WriteAudioPacket(const std::shared_ptr<AVPacket>& pkt, const AVRational& time_base) {
  return WriteStreamPacket(audio_stream_, pkt, time_base);
}

// The stream comes by reference to the member, so a Close that won the lock first is seen here as
// an empty pointer.
int Muxer::WriteStreamPacket(const std::shared_ptr<AVStream>& stream, const std::shared_ptr<AVPacket>& pkt,
                             const AVRational& time_base) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Rescaled under the lock: the header may still be fixing the stream's time
  // base, and after Close the stream is gone.
  if (!opened_ || !stream) {
    const int ret = AVERROR(EINVAL);
    LLOG(ERROR) << "write frame err:" << FFmpegErrorToString(ret) << ",file:" << Path();
    return ret;
  }
  // Changes the caller's packet in place: pts 40 in 1/1000 becomes 3600 in a stream of 1/90000.
  av_packet_rescale_ts(pkt.get(), time_base, stream->time_base);
  pkt->stream_index = stream->index;
  return WriteLocked(pkt);
}

int Muxer::WritePacket(const std::shared_ptr<AVPacket>& pkt) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) {
    const int ret = AVERROR(EINVAL);
    LLOG(ERROR) << "write frame err:" << FFmpegErrorToString(ret) << ",file:" << Path();
    return ret;
  }
  return WriteLocked(pkt);
}

// The caller must hold mutex_. FFmpeg may queue the packet to order it by dts and takes over its
// reference, so pkt is blank afterwards.
int Muxer::WriteLocked(const std::shared_ptr<AVPacket>& pkt) {
  const int ret = av_interleaved_write_frame(fmt_ctx_.get(), pkt.get());
  ThrowIfMemoryRanOut(ret);
  if (ret != 0) LLOG(ERROR) << "write frame err:" << FFmpegErrorToString(ret) << ",file:" << Path();
  return ret;
}

// Takes no lock, because a blocked write holds it. The flag is not cleared again, so later I/O,
// the trailer's included, is interrupted as well.
void Muxer::Interrupt() { interrupted_ = true; }

int Muxer::InterruptCallback(void* opaque) { return static_cast<Muxer*>(opaque)->interrupted_ ? 1 : 0; }

int Muxer::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) return 1;
  // Cleared before the trailer is tried, so that a second Close, such as the destructor's, does
  // not write it again even after a failure.
  opened_ = false;
  const int ret = av_write_trailer(fmt_ctx_.get());
  ThrowIfMemoryRanOut(ret);
  if (ret != 0) {
    LLOG(ERROR) << "write trailer error:" << FFmpegErrorToString(ret) << ",file:" << Path();
    return ret;
  }
  if (WritesFile()) avio_closep(&fmt_ctx_->pb);
  video_stream_.reset();
  audio_stream_.reset();
  fmt_ctx_.reset();
  LLOG(VERBOSE) << "muxer close.";
  return 1;
}

}  // namespace vlq
