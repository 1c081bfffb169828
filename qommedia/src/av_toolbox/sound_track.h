#pragma once
// The sound of an output file made here rather than copied: decoded from the
// packets of an input's sound (with its encoder's priming, so that its first
// sound decodes as in the clip), resampled to one rate and channel count, laid
// from the first picture on (sample 0), cut or filled with silence to the
// pictures' length, and encoded once to AAC. Where an input has no sound the
// track is silence of that length.
//
// A job of several groups also keeps the samples each group's track encodes,
// raw, in one spool file (appended group after group); every join encodes its
// whole sound again from there, so the joins are sample-exact and no sound is
// encoded from sound that was encoded before.

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "av_toolbox/packet_util.h"

struct SwrContext;

namespace vlq {

struct SoundFormat {
  int sample_rate = 0;
  int channels = 0;
  bool valid() const { return sample_rate > 0 && channels > 0; }
};

class SoundTrack {
 public:
  using Packets = std::vector<std::shared_ptr<QOMPacket>>;

  // The format nearest `sample_rate` and `channels` that the AAC encoder
  // takes: those, or 48 kHz and two channels for what it does not.
  static SoundFormat Encodable(int sample_rate, int channels);

  // `frame_rate`: the pictures' rate, which turns their count into samples.
  SoundTrack(SoundFormat format, AVRational frame_rate);
  ~SoundTrack();
  SoundTrack(const SoundTrack&) = delete;
  SoundTrack& operator=(const SoundTrack&) = delete;

  // Opens the AAC encoder; false with one ERROR naming `shown` (the file the
  // sound is for) and FFmpeg's reason.
  bool Open(const std::string& shown);
  // For the file's sound stream, once opened.
  const AVCodecParameters* parameters() const { return parameters_.get(); }
  // The time base of the packets it makes (one sample).
  AVRational time_base() const { return AVRational{1, format_.sample_rate}; }

  // The sound comes from packets of `stream` (of the clip `path`). False with
  // one WARNING naming the clip and FFmpeg's reason when it cannot be
  // decoded: the track is then silence.
  bool DecodeFrom(const AVStream& stream, const std::string& path);
  // Also writes every sample it encodes into the spool `fd` (raw float
  // samples, channels interleaved), after the `first_sample` already there.
  void AppendTo(int fd, long long first_sample, const std::string& shown);
  // Takes its samples from the spool `fd`, from its first sample on.
  void ReadFrom(int fd, const std::string& shown);
  // Bytes of one sample of every channel in a spool.
  long long SpoolFrameBytes() const;

  // A packet of the input's sound, its times in `time_base` on the clock on
  // which the first picture is at `origin_us`.
  void Push(const AVPacket& pkt, AVRational time_base, long long origin_us);
  // Encodes the sound of the first `frames` pictures as far as it is known;
  // the packets for the file go to `out`. False when encoding failed (said).
  bool EncodeUntil(long long frames, Packets& out);
  // The pictures end after `frames`: the sound is encoded to there (what
  // the input lacks is silence, what it has beyond is left out) and the
  // encoder drained. False when encoding failed (said).
  bool Finish(long long frames, Packets& out);

 private:
  struct SwrFree {
    void operator()(SwrContext* swr) const;
  };

  // Samples from the first picture to the end of `frames` pictures (the
  // spool's first sample counts as the pictures before it).
  long long SamplesFor(long long frames) const;
  void Decode(const AVPacket* pkt);
  void TakeDecodedFrames();
  // Lays `count` converted samples that begin at `position`.
  void Lay(long long position, float* const* planes, int count);
  bool Resample(const AVFrame* frame, long long position);
  bool EncodeTo(long long samples, bool finishing, Packets& out);
  bool Receive(Packets& out);
  // Fills the planes with samples [from, from + count): the input's sound,
  // the spool's, or silence.
  void Fill(long long from, int count, float* const* planes);
  void Warn(const std::string& what, int code);

  SoundFormat format_;
  AVRational frame_rate_;
  std::shared_ptr<AVCodecContext> encoder_;
  std::shared_ptr<AVCodecParameters> parameters_;
  std::shared_ptr<AVCodecContext> decoder_;
  std::unique_ptr<SwrContext, SwrFree> resampler_;
  AVSampleFormat resampled_from_format_ = AV_SAMPLE_FMT_NONE;
  int resampled_from_rate_ = 0;
  AVChannelLayout resampled_from_layout_{};
  std::string path_;   // the clip decoded
  std::string shown_;  // the file the sound is for
  AVRational input_time_base_{0, 1};
  long long origin_us_ = 0;
  bool warned_ = false;
  bool input_ended_ = false;

  // The decoded sound not yet encoded, one vector per channel, from sample
  // pending_from_ (the next to encode) to laid_end_ (counted from the first
  // picture).
  std::vector<std::vector<float>> pending_;
  long long pending_from_ = 0;
  long long laid_end_ = 0;
  bool laid_any_ = false;
  long long encoded_ = 0;  // samples handed to the encoder
  bool drained_ = false;

  int spool_fd_ = -1;
  bool spool_reads_ = false;
  long long spool_first_ = 0;
  long long frames_before_ = 0;
  bool spool_failed_ = false;
};

}  // namespace vlq
