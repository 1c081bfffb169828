/*
 * Turns compressed sound into AAC packets that run exactly as long as a count of pictures. Push
 * sends packets through Decode, TakeDecodedFrames and Resample to Lay, which puts the samples into
 * pending_ on a timeline counted from the first picture. EncodeUntil and Finish turn pictures into
 * samples and run EncodeTo, which takes each frame from Fill (pending_, a spool file or silence)
 * and collects packets through Receive. Open has to succeed before encoding, DecodeFrom before
 * Push has an effect, and Finish ends the track. All positions are samples per channel at the
 * output rate.
 */
#include "av_toolbox/sound_track.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libswresample/swresample.h>
}

#include "av_toolbox/codec_util.h"
#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/frame_util.h"
#include "llog.h"

namespace vlq {

namespace {

const AVRational kMicroseconds = {1, 1000000};

// What one channel of AAC gets: enough that the encoder's loss stays small
// against the clip's.
constexpr long long kBitsPerChannel = 96000;

// Writes at an explicit offset, so the descriptor's own file position plays no part. A short write
// goes on from where it stopped; a write of zero bytes counts as failure, or the loop could spin.
bool WriteAll(int fd, const char* data, size_t size, off_t at) {
  while (size > 0) {
    const ssize_t written = pwrite(fd, data, size, at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
    at += written;
  }
  return true;
}

// Bytes read; fewer at the end of the file, -1 on an error.
ssize_t ReadAll(int fd, char* data, size_t size, off_t at) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

// Tries the rate first, with two channels, then the channel count at the rate that was settled. So
// 44100 Hz with a count the encoder refuses gives 44100 Hz and 2 channels, and a refused rate with
// one channel is tried again as 48000 Hz mono. With no AAC encoder both trials fail and 48000 Hz
// stereo comes back.
SoundFormat SoundTrack::Encodable(int sample_rate, int channels) {
  // The encoder says which it takes only by opening (FFmpeg 5.1's lists no
  // channel layouts).
  const auto opens = [](int rate, int count) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (aac == nullptr || rate <= 0 || count <= 0) return false;
    std::shared_ptr<AVCodecContext> trial = NewAVCodecContext(aac);
    trial->sample_fmt = AV_SAMPLE_FMT_FLTP;
    trial->sample_rate = rate;
    av_channel_layout_default(&trial->ch_layout, count);
    trial->bit_rate = kBitsPerChannel * count;
    trial->time_base = AVRational{1, rate};
    const int ret = avcodec_open2(trial.get(), aac, nullptr);
    ThrowIfMemoryRanOut(ret);
    return ret >= 0;
  };
  SoundFormat format{48000, 2};
  if (opens(sample_rate, 2)) format.sample_rate = sample_rate;
  if (opens(format.sample_rate, channels)) format.channels = channels;
  return format;
}

void SoundTrack::SwrFree::operator()(SwrContext* swr) const { swr_free(&swr); }

// The count is clamped because a negative one would become a huge vector size; Open is what
// refuses such a format.
SoundTrack::SoundTrack(SoundFormat format, AVRational frame_rate)
    : format_(format), frame_rate_(frame_rate), pending_(std::max(0, format.channels)) {}

// The layout is a plain C struct that may own a channel map on the heap, so it needs this call,
// while the contexts free themselves. The spool descriptor is not closed here; it stays the
// caller's.
SoundTrack::~SoundTrack() { av_channel_layout_uninit(&resampled_from_layout_); }

// The frame rate is checked here because SamplesFor divides by its numerator. After a refusal by
// the encoder encoder_ is empty, and EncodeUntil and Finish then return false.
bool SoundTrack::Open(const std::string& shown) {
  shown_ = shown;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr || !format_.valid() || frame_rate_.num <= 0 || frame_rate_.den <= 0) {
    LLOG(ERROR) << "the sound of " << shown
                << " cannot be encoded: " << (codec ? "no frame rate" : "no AAC encoder here");
    return false;
  }
  encoder_ = NewAVCodecContext(codec);
  encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder_->sample_rate = format_.sample_rate;
  av_channel_layout_default(&encoder_->ch_layout, format_.channels);
  encoder_->bit_rate = kBitsPerChannel * format_.channels;
  // One tick is one sample, so EncodeTo can use its running sample count as a frame's pts.
  encoder_->time_base = time_base();
  const int ret = avcodec_open2(encoder_.get(), codec, nullptr);
  if (ret < 0) {
    ThrowIfMemoryRanOut(ret);
    LLOG(ERROR) << "the sound of " << shown << " cannot be encoded: the AAC encoder refuses " << format_.sample_rate
                << " Hz, " << format_.channels << " channel(s): " << FFmpegErrorToString(ret);
    encoder_.reset();
    return false;
  }
  // Copied only after the open, because the encoder fills in its frame size and extradata there.
  parameters_ = NewAVCodecParameters();
  LLOG_CHECK(avcodec_parameters_from_context(parameters_.get(), encoder_.get()) >= 0);
  return true;
}

// After a failure decoder_ is empty: Push then ignores packets, and the encoding side no longer
// waits for decoded sound but fills with silence.
bool SoundTrack::DecodeFrom(const AVStream& stream, const std::string& path) {
  path_ = path;
  input_time_base_ = stream.time_base;
  const AVCodecID id = stream.codecpar->codec_id;
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) {
    LLOG(WARNING) << "the sound of " << path << " (" << avcodec_get_name(id)
                  << ") cannot be decoded here; silence stands in for it";
    return false;
  }
  decoder_ = NewAVCodecContext(codec);
  int ret = avcodec_parameters_to_context(decoder_.get(), stream.codecpar);
  // FFmpeg needs the packets' time base to move a frame's time forward when it drops priming
  // samples from the frame's start.
  decoder_->pkt_timebase = stream.time_base;
  if (ret >= 0) ret = avcodec_open2(decoder_.get(), codec, nullptr);
  if (ret < 0) {
    ThrowIfMemoryRanOut(ret);
    LLOG(WARNING) << "the sound of " << path << " (" << avcodec_get_name(id)
                  << ") cannot be decoded: " << FFmpegErrorToString(ret) << "; silence stands in for it";
    decoder_.reset();
    return false;
  }
  return true;
}

long long SoundTrack::SpoolFrameBytes() const {
  return static_cast<long long>(sizeof(float)) * std::max(1, format_.channels);
}

// The rounding to the nearest picture undoes the rounding in SamplesFor. At 48000 Hz and
// 30000/1001 pictures a second one picture is 1601.6 samples, stored as 1602; 1602 samples give
// 1.0002 pictures, so 1.
void SoundTrack::AppendTo(int fd, long long first_sample, const std::string& shown) {
  spool_fd_ = fd;
  spool_reads_ = false;
  spool_first_ = first_sample;
  // The spool holds whole pictures' worth of sound: its length gives the
  // pictures before this track's.
  frames_before_ =
      av_rescale(first_sample, frame_rate_.num, static_cast<int64_t>(format_.sample_rate) * frame_rate_.den);
  shown_ = shown;
}

void SoundTrack::ReadFrom(int fd, const std::string& shown) {
  spool_fd_ = fd;
  spool_reads_ = true;
  spool_first_ = 0;
  frames_before_ = 0;
  shown_ = shown;
}

// Rounds the end counted from the spool's start and only then subtracts this track's start, so
// rounding does not add up over groups. At 48000 Hz and 30000/1001, a first group of one picture
// ends at 1602; a second one ends at 3203 (from 3203.2) and so gets 1601 samples, not another
// 1602.
long long SoundTrack::SamplesFor(long long frames) const {
  return av_rescale(frames_before_ + std::max(0LL, frames), static_cast<int64_t>(format_.sample_rate) * frame_rate_.den,
                    frame_rate_.num) -
         spool_first_;
}

// One warning per track: a damaged clip could otherwise log one for every packet.
void SoundTrack::Warn(const std::string& what, int code) {
  if (warned_) return;
  warned_ = true;
  LLOG(WARNING) << "the sound of " << path_ << " " << what << ": " << FFmpegErrorToString(code)
                << "; silence stands in for what cannot be decoded";
}

// The time base and origin are stored before decoding because TakeDecodedFrames reads them. They
// also apply to frames the decoder still held from earlier packets. Once Finish has flushed the
// decoder, packets are ignored.
void SoundTrack::Push(const AVPacket& pkt, AVRational time_base, long long origin_us) {
  if (!decoder_ || input_ended_) return;
  origin_us_ = origin_us;
  input_time_base_ = time_base;
  Decode(&pkt);
}

// A null packet flushes the decoder. EAGAIN means it takes no input until its frames are fetched,
// so they are taken and the same packet is sent again. A damaged packet only warns; the next
// frame's time then leaves a hole that Lay fills with silence.
void SoundTrack::Decode(const AVPacket* pkt) {
  for (;;) {
    const int ret = avcodec_send_packet(decoder_.get(), pkt);
    if (ret == AVERROR(EAGAIN)) {
      TakeDecodedFrames();
      continue;
    }
    ThrowIfMemoryRanOut(ret);
    if (ret < 0 && ret != AVERROR_EOF) {
      const double at = pkt != nullptr && pkt->pts != AV_NOPTS_VALUE ? pkt->pts * av_q2d(input_time_base_) : 0;
      Warn("is damaged at " + std::to_string(at) + " s", ret);
    }
    break;
  }
  TakeDecodedFrames();
}

void SoundTrack::TakeDecodedFrames() {
  std::shared_ptr<AVFrame> frame = NewAVFrame();
  for (;;) {
    const int ret = avcodec_receive_frame(decoder_.get(), frame.get());
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
    ThrowIfMemoryRanOut(ret);
    if (ret < 0) {
      Warn("cannot be decoded", ret);
      return;
    }
    int64_t ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = frame->pts;
    // No time: sample after sample, as a player plays it.
    long long position = laid_end_;
    if (ts != AV_NOPTS_VALUE) {
      // Gives a position relative to the first picture, negative for sound before it. With origin
      // 0 and a time base of 1/44100, ts 1024 is 23220 us, which at 48000 Hz is sample 1115 (from
      // 1114.56).
      const long long us = av_rescale_q(ts, input_time_base_, kMicroseconds) - origin_us_;
      position = av_rescale(us, format_.sample_rate, 1000000);
    }
    if (!Resample(frame.get(), position)) return;
    av_frame_unref(frame.get());
  }
}

// Keeps one resampler over successive frames, since its filter carries samples from one to the
// next, and builds another only when the frame's sample format, rate or layout changes. False
// means a warning was given and nothing was laid.
bool SoundTrack::Resample(const AVFrame* frame, long long position) {
  AVChannelLayout from{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0) {
    // PCM without a channel mask: FFmpeg's usual layout for that count.
    av_channel_layout_default(&from, std::max(1, frame->ch_layout.nb_channels));
  } else {
    av_channel_layout_copy(&from, &frame->ch_layout);
  }
  const bool same = resampler_ && resampled_from_format_ == frame->format &&
                    resampled_from_rate_ == frame->sample_rate &&
                    av_channel_layout_compare(&resampled_from_layout_, &from) == 0;
  if (!same) {
    AVChannelLayout to{};
    av_channel_layout_default(&to, format_.channels);
    SwrContext* swr = nullptr;
    int ret = swr_alloc_set_opts2(&swr, &to, AV_SAMPLE_FMT_FLTP, format_.sample_rate, &from,
                                  static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    // A mono sound plays at its own level on both sides of a stereo one, and
    // a stereo one made mono is the two sides' mean: FFmpeg's own matrices
    // put both 3 dB off (louder or softer than the clip).
    const int ins = from.nb_channels, outs = format_.channels;
    if (ret >= 0 && ((ins == 1 && outs == 2) || (ins == 2 && outs == 1))) {
      // The matrix has one row per output and `ins` entries in each, so both cases use two
      // numbers: mono 0.8 becomes 0.8 and 0.8, stereo 0.8 and 0.4 becomes 0.6. It has to be set
      // before swr_init, which builds the mixing from it.
      const double matrix[2] = {ins == 1 ? 1.0 : 0.5, ins == 1 ? 1.0 : 0.5};
      ret = swr_set_matrix(swr, matrix, ins);
    }
    if (ret >= 0) ret = swr_init(swr);
    av_channel_layout_uninit(&to);
    if (ret < 0) {
      // Everything is released before ThrowIfMemoryRanOut, which may throw. resampler_ and its
      // description are still the former pair, as they change only after a successful swr_init.
      swr_free(&swr);
      av_channel_layout_uninit(&from);
      ThrowIfMemoryRanOut(ret);
      Warn("cannot be resampled", ret);
      return false;
    }
    resampler_.reset(swr);
    resampled_from_format_ = static_cast<AVSampleFormat>(frame->format);
    resampled_from_rate_ = frame->sample_rate;
    av_channel_layout_uninit(&resampled_from_layout_);
    av_channel_layout_copy(&resampled_from_layout_, &from);
  }
  av_channel_layout_uninit(&from);
  // The samples the resampler holds back (its filter's reach): its next
  // output begins that much before this frame.
  const long long held = swr_next_pts(resampler_.get(), position * frame->sample_rate);
  const int room = swr_get_out_samples(resampler_.get(), frame->nb_samples);
  if (room <= 0) return true;
  std::vector<std::vector<float>> out(format_.channels, std::vector<float>(room));
  std::vector<uint8_t*> planes;
  for (auto& channel : out) planes.push_back(reinterpret_cast<uint8_t*>(channel.data()));
  const int count = swr_convert(resampler_.get(), planes.data(), room,
                                const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (count < 0) {
    ThrowIfMemoryRanOut(count);
    Warn("cannot be resampled", count);
    return false;
  }
  std::vector<float*> laid;
  for (auto& channel : out) laid.push_back(channel.data());
  Lay(av_rescale(held, 1, frame->sample_rate), laid.data(), count);
  return true;
}

// Keeps each channel of pending_ exactly laid_end_ - pending_from_ samples long. With laid_end_
// 1000 at 48000 Hz (slack 480), 1024 samples at 1100 are joined on at 1000; at 2000 they follow
// 1000 zeros; at 400 the first 600 are dropped and 424 appended.
void SoundTrack::Lay(long long position, float* const* planes, int count) {
  // Frames a little apart (a resampler's delay, rounded times) follow each
  // other; a hole in the input's sound stays a hole (silence), and sound that
  // would overlap what is laid, or come before the first picture, is left out.
  const long long slack = format_.sample_rate / 100;
  long long at = position;
  // The first frame is not pulled to sample 0, so sound that starts slightly after the first
  // picture keeps its true offset.
  if (laid_any_ && std::llabs(position - laid_end_) <= slack) at = laid_end_;
  laid_any_ = true;
  if (at > laid_end_) {
    for (auto& channel : pending_) channel.resize(channel.size() + static_cast<size_t>(at - laid_end_), 0.0f);
    laid_end_ = at;
  }
  const long long skip = std::min<long long>(count, laid_end_ - at);
  if (skip >= count) return;
  for (int c = 0; c < format_.channels; ++c) {
    pending_[c].insert(pending_[c].end(), planes[c] + skip, planes[c] + count);
  }
  laid_end_ += count - skip;
}

// When reading a spool, the buffer starts as zeros and ReadAll may return less, so samples past
// the end of the file are silence. A read error is logged once and sets spool_failed_, on which
// EncodeTo stops.
void SoundTrack::Fill(long long from, int count, float* const* planes) {
  if (spool_reads_) {
    std::vector<float> interleaved(static_cast<size_t>(count) * format_.channels, 0.0f);
    const ssize_t got = ReadAll(spool_fd_, reinterpret_cast<char*>(interleaved.data()),
                                interleaved.size() * sizeof(float), static_cast<off_t>(from * SpoolFrameBytes()));
    if (got < 0 && !spool_failed_) {
      spool_failed_ = true;
      LLOG(ERROR) << "cannot read the sound kept for " << shown_ << ": " << std::strerror(errno);
    }
    for (int i = 0; i < count; ++i) {
      for (int c = 0; c < format_.channels; ++c)
        planes[c][i] = interleaved[static_cast<size_t>(i) * format_.channels + c];
    }
    return;
  }
  for (int c = 0; c < format_.channels; ++c) {
    for (int i = 0; i < count; ++i) {
      const long long at = from + i - pending_from_;
      // Samples outside what was laid are silence; without a decoder that is the whole track.
      planes[c][i] = at >= 0 && at < static_cast<long long>(pending_[c].size()) ? pending_[c][at] : 0.0f;
    }
  }
}

// Encodes whole encoder frames only. If the pictures reach sample 96000 but sound is laid to
// 90000, frames of 1024 go up to 89088 and the other 912 samples wait for a later call. After
// Finish it does nothing and returns true.
bool SoundTrack::EncodeUntil(long long frames, Packets& out) {
  if (!encoder_ || drained_) return encoder_ != nullptr;
  long long limit = SamplesFor(frames);
  // Sound still to be decoded is not silence yet.
  if (decoder_ && !input_ended_) limit = std::min(limit, laid_end_);
  return EncodeTo(limit, false, out);
}

bool SoundTrack::Finish(long long frames, Packets& out) {
  if (!encoder_ || drained_) return encoder_ != nullptr;
  if (decoder_ && !input_ended_) {
    // The stages are emptied in the order the sound passes them: decoder, resampler, then encoder,
    // since each may still hand samples to the next.
    Decode(nullptr);
    if (resampler_) {
      // The resampler's last samples.
      const int room = swr_get_out_samples(resampler_.get(), 0);
      if (room > 0) {
        std::vector<std::vector<float>> rest(format_.channels, std::vector<float>(room));
        std::vector<uint8_t*> planes;
        for (auto& channel : rest) planes.push_back(reinterpret_cast<uint8_t*>(channel.data()));
        const int count = swr_convert(resampler_.get(), planes.data(), room, nullptr, 0);
        std::vector<float*> laid;
        for (auto& channel : rest) laid.push_back(channel.data());
        // The rest continues the last converted frame, so it is laid at laid_end_ with no gap.
        if (count > 0) Lay(laid_end_, laid.data(), count);
      }
    }
  }
  input_ended_ = true;
  const bool ok = EncodeTo(SamplesFor(frames), true, out);
  // Set even after a failure, since an encoder that was told to drain takes no more frames. A
  // second Finish therefore returns true without adding packets.
  drained_ = true;
  return ok;
}

// Encodes from encoded_ up to `samples`, which may already be behind it; then no frame is made,
// but finishing still drains the encoder.
bool SoundTrack::EncodeTo(long long samples, bool finishing, Packets& out) {
  const int frame_size = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
  while (encoded_ < samples) {
    const int count = static_cast<int>(std::min<long long>(frame_size, samples - encoded_));
    // Only the last frame may be short.
    if (count < frame_size && !finishing) break;
    std::shared_ptr<AVFrame> frame = NewAVFrame();
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = format_.sample_rate;
    frame->nb_samples = count;
    av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout);
    int ret = av_frame_get_buffer(frame.get(), 0);
    if (ret < 0) throw std::bad_alloc();
    float* const* planes = reinterpret_cast<float* const*>(frame->extended_data);
    Fill(encoded_, count, planes);
    // A failed spool write sets the flag too, so after either failure a later call that has
    // samples to encode also stops here.
    if (spool_failed_) return false;
    if (spool_fd_ >= 0 && !spool_reads_) {
      std::vector<float> interleaved(static_cast<size_t>(count) * format_.channels);
      for (int i = 0; i < count; ++i) {
        for (int c = 0; c < format_.channels; ++c)
          interleaved[static_cast<size_t>(i) * format_.channels + c] = planes[c][i];
      }
      // The samples are kept as they were before encoding. With 96000 already in the spool, 1024
      // encoded and two channels, the write starts at (96000 + 1024) * 8 = byte 776192.
      if (!WriteAll(spool_fd_, reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * sizeof(float),
                    static_cast<off_t>((spool_first_ + encoded_) * SpoolFrameBytes()))) {
        LLOG(ERROR) << "cannot keep the sound of " << shown_ << " for the join: " << std::strerror(errno);
        spool_failed_ = true;
        return false;
      }
    }
    frame->pts = encoded_;
    encoded_ += count;
    // What is encoded is no longer pending.
    const long long done = std::min(encoded_, laid_end_) - pending_from_;
    if (done > 0) {
      for (auto& channel : pending_) channel.erase(channel.begin(), channel.begin() + done);
    }
    pending_from_ = encoded_;
    laid_end_ = std::max(laid_end_, encoded_);
    for (;;) {
      ret = avcodec_send_frame(encoder_.get(), frame.get());
      if (ret != AVERROR(EAGAIN)) break;
      // The encoder takes no frame until its packets are fetched; the same frame is then sent
      // again.
      if (!Receive(out)) return false;
    }
    ThrowIfMemoryRanOut(ret);
    if (ret < 0) {
      LLOG(ERROR) << "the sound of " << shown_ << " cannot be encoded: " << FFmpegErrorToString(ret);
      return false;
    }
    if (!Receive(out)) return false;
  }
  if (finishing) {
    // A null frame makes the encoder give out what it still holds, and Receive then reads to the
    // end of the stream.
    const int ret = avcodec_send_frame(encoder_.get(), nullptr);
    if (ret < 0 && ret != AVERROR_EOF) {
      LLOG(ERROR) << "the sound of " << shown_ << " cannot be encoded: " << FFmpegErrorToString(ret);
      return false;
    }
    return Receive(out);
  }
  return true;
}

// Takes packets until the encoder wants more input or is drained; both count as success. Each
// round needs a new packet because `out` keeps the previous one.
bool SoundTrack::Receive(Packets& out) {
  for (;;) {
    std::shared_ptr<QOMPacket> pkt = NewPacket();
    const int ret = avcodec_receive_packet(encoder_.get(), pkt.get());
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    ThrowIfMemoryRanOut(ret);
    if (ret < 0) {
      LLOG(ERROR) << "the sound of " << shown_ << " cannot be encoded: " << FFmpegErrorToString(ret);
      return false;
    }
    pkt->media_type = AVMEDIA_TYPE_AUDIO;
    out.push_back(pkt);
  }
}

}  // namespace vlq
