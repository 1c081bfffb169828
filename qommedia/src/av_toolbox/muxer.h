#pragma once
// Writes compressed packets into one output file: streams made on demand,
// header at Open, timestamps rescaled into the stream time bases, packets
// interleaved under a lock (video and audio arrive on different threads),
// trailer at Close. Memory that ran out (ENOMEM) is thrown as std::bad_alloc.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vlq {

class Muxer {
 public:
  // Keeps the output context (from NewOutputAVFormatContext); no I/O yet.
  explicit Muxer(const std::shared_ptr<AVFormatContext>& fmt_ctx);
  // Closes (trailer if still due) and frees the context.
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // The first call makes the stream; streams are numbered in creation order.
  // Not locked: make the streams before writing starts.
  std::shared_ptr<AVStream>& GetVideoStream();
  std::shared_ptr<AVStream>& GetAudioStream();

  // Creates the file and writes the header. 0, or FFmpeg's negative code; a
  // failure leaves no file behind.
  int Open();
  // Rescales from `time_base` into the stream's time base and sets the stream
  // index, then writes. FFmpeg's result.
  int WriteVideoPacket(const std::shared_ptr<AVPacket>& pkt, const AVRational& time_base);
  int WriteAudioPacket(const std::shared_ptr<AVPacket>& pkt, const AVRational& time_base);
  // Interleaved write; FFmpeg takes the packet's data.
  int WritePacket(const std::shared_ptr<AVPacket>& pkt);
  // Makes blocking output stop at FFmpeg's next check; any thread.
  void Interrupt();
  static int InterruptCallback(void* opaque);
  // The name messages give the file (its own path when empty): the
  // destination a temporary file becomes, so that an ERROR names the file the
  // user asked for.
  void set_shown_path(const std::string& path) { shown_path_ = path; }
  // For format options set before Open; null once Close has freed it.
  AVFormatContext* fmt_ctx() const { return fmt_ctx_.get(); }
  // 1 when there was nothing to finish or the trailer was written; FFmpeg's
  // code when the trailer failed (the file is then unfinished).
  int Close();

 private:
  int WriteStreamPacket(const std::shared_ptr<AVStream>& stream, const std::shared_ptr<AVPacket>& pkt,
                        const AVRational& time_base);
  int WriteLocked(const std::shared_ptr<AVPacket>& pkt);
  bool WritesFile() const;
  std::string Path() const;

  std::shared_ptr<AVStream> video_stream_;
  std::shared_ptr<AVStream> audio_stream_;
  std::mutex mutex_;
  std::atomic<bool> interrupted_{false};
  std::shared_ptr<AVFormatContext> fmt_ctx_;
  bool opened_ = false;
  std::string shown_path_;
};

}  // namespace vlq
