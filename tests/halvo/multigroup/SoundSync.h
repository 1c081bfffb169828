#pragma once
// Reads a video back for where its flashes and clicks are: the times of the
// pictures that are mostly white, and the times the sound's clicks begin,
// counted both from each decoded audio frame's own time and as a player plays
// the sound (samples one after another from the first frame's time). Also the
// video packets' times in the stream's own time base, for their grid; and a
// file's sound decoded whole, with its pitch and loudness over a stretch.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace sound_sync {

struct Readback {
  bool opened = false;
  AVRational videoTimeBase{0, 1};
  std::vector<int64_t> videoPts;    // packets, in file order
  std::vector<double> pictures;     // decoded pictures' times (s), in output order
  std::vector<double> flashes;      // times of the white pictures (s)
  std::vector<double> clicksByPts;  // click onsets, from each audio frame's time (s)
  std::vector<double> clicksPlayed; // click onsets, samples played one after another (s)
};

namespace detail {

struct Decoder {
  AVCodecContext* ctx = nullptr;
  ~Decoder() { avcodec_free_context(&ctx); }
  bool open(const AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx == nullptr || avcodec_parameters_to_context(ctx, stream->codecpar) < 0) return false;
    // Priming the decoder skips (Opus's pre-skip) then moves the frames'
    // times, as a player reads them.
    ctx->pkt_timebase = stream->time_base;
    return avcodec_open2(ctx, codec, nullptr) >= 0;
  }
};

// Sample i of channel c of a decoded frame, as a float.
inline float channelSampleAt(const AVFrame& frame, int c, int i) {
  const int channels = frame.ch_layout.nb_channels;
  switch (frame.format) {
    case AV_SAMPLE_FMT_FLTP: return reinterpret_cast<const float*>(frame.extended_data[c])[i];
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(frame.extended_data[0])[i * channels + c];
    case AV_SAMPLE_FMT_S16P: return reinterpret_cast<const int16_t*>(frame.extended_data[c])[i] / 32768.0f;
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(frame.extended_data[0])[i * channels + c] / 32768.0f;
    case AV_SAMPLE_FMT_S32:
      return reinterpret_cast<const int32_t*>(frame.extended_data[0])[i * channels + c] / 2147483648.0f;
    default: return 0;
  }
}

// One sample (mixed to mono) of a decoded frame.
inline float sampleAt(const AVFrame& frame, int i) {
  const int channels = frame.ch_layout.nb_channels;
  float sum = 0;
  for (int c = 0; c < channels; ++c) sum += channelSampleAt(frame, c, i);
  return channels > 0 ? sum / channels : 0;
}

}  // namespace detail

// A click is a sample above `level` after `quietSeconds` of samples below it.
inline Readback read(const std::string& path, float level = 0.25f, double quietSeconds = 0.1) {
  Readback out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return out;
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    return out;
  }
  const int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  detail::Decoder videoDec, audioDec;
  if (video < 0 || !videoDec.open(fmt->streams[video])) {
    avformat_close_input(&fmt);
    return out;
  }
  const bool withSound = audio >= 0 && audioDec.open(fmt->streams[audio]);
  out.opened = true;
  out.videoTimeBase = fmt->streams[video]->time_base;
  const AVRational audioBase = withSound ? fmt->streams[audio]->time_base : AVRational{1, 1};

  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double played = -1;        // time of the next sample as played
  double lastLoud = -1e9;    // by pts
  double lastLoudPlayed = -1e9;
  auto receiveVideo = [&] {
    while (avcodec_receive_frame(videoDec.ctx, frame) == 0) {
      const double t = frame->best_effort_timestamp * av_q2d(out.videoTimeBase);
      out.pictures.push_back(t);
      double sum = 0;
      for (int y = 0; y < frame->height; ++y) {
        const uint8_t* row = frame->data[0] + y * frame->linesize[0];
        for (int x = 0; x < frame->width; ++x) sum += row[x];
      }
      if (sum / (static_cast<double>(frame->width) * frame->height) > 128) out.flashes.push_back(t);
      av_frame_unref(frame);
    }
  };
  auto receiveAudio = [&] {
    while (avcodec_receive_frame(audioDec.ctx, frame) == 0) {
      const double start = frame->best_effort_timestamp * av_q2d(audioBase);
      if (played < 0) played = start;
      const double rate = frame->sample_rate;
      for (int i = 0; i < frame->nb_samples; ++i) {
        const double byPts = start + i / rate;
        const double asPlayed = played + i / rate;
        if (std::fabs(detail::sampleAt(*frame, i)) > level) {
          if (byPts - lastLoud > quietSeconds) out.clicksByPts.push_back(byPts);
          if (asPlayed - lastLoudPlayed > quietSeconds) out.clicksPlayed.push_back(asPlayed);
          lastLoud = byPts;
          lastLoudPlayed = asPlayed;
        }
      }
      played += frame->nb_samples / rate;
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(fmt, pkt) == 0) {
    if (pkt->stream_index == video) {
      out.videoPts.push_back(pkt->pts);
      if (avcodec_send_packet(videoDec.ctx, pkt) == 0) receiveVideo();
    } else if (withSound && pkt->stream_index == audio) {
      if (avcodec_send_packet(audioDec.ctx, pkt) == 0) receiveAudio();
    }
    av_packet_unref(pkt);
  }
  avcodec_send_packet(videoDec.ctx, nullptr);
  receiveVideo();
  if (withSound) {
    avcodec_send_packet(audioDec.ctx, nullptr);
    receiveAudio();
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

// A file's sound decoded whole: every sample of every channel, played one
// after another from the first frame's time.
struct Sound {
  bool opened = false;
  int rate = 0;
  int channels = 0;
  double start = 0;                          // the first frame's time (s)
  double firstPicture = 0;                   // the video's start time (s)
  std::vector<std::vector<float>> samples;  // per channel
  size_t length() const { return samples.empty() ? 0 : samples[0].size(); }
};

inline Sound decodeSound(const std::string& path) {
  Sound out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return out;
  const int audio = avformat_find_stream_info(fmt, nullptr) >= 0
                        ? av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)
                        : -1;
  detail::Decoder dec;
  if (audio < 0 || !dec.open(fmt->streams[audio])) {
    avformat_close_input(&fmt);
    return out;
  }
  out.opened = true;
  const AVRational base = fmt->streams[audio]->time_base;
  const int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video >= 0 && fmt->streams[video]->start_time != AV_NOPTS_VALUE) {
    out.firstPicture = fmt->streams[video]->start_time * av_q2d(fmt->streams[video]->time_base);
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool first = true;
  auto receive = [&] {
    while (avcodec_receive_frame(dec.ctx, frame) == 0) {
      if (first) {
        first = false;
        out.rate = frame->sample_rate;
        out.channels = frame->ch_layout.nb_channels;
        out.samples.assign(out.channels, {});
        out.start = frame->best_effort_timestamp * av_q2d(base);
      }
      for (int c = 0; c < out.channels && c < frame->ch_layout.nb_channels; ++c) {
        for (int i = 0; i < frame->nb_samples; ++i) out.samples[c].push_back(detail::channelSampleAt(*frame, c, i));
      }
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(fmt, pkt) == 0) {
    if (pkt->stream_index == audio && avcodec_send_packet(dec.ctx, pkt) == 0) receive();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(dec.ctx, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

// The pitch of a tone in `channel` over samples [from, to): from the times
// of its first and last zero crossings (each between two samples), so a
// stretch of a few dozen periods gives it within a fraction of a percent.
inline double pitch(const std::vector<float>& channel, size_t from, size_t to, int rate) {
  to = std::min(to, channel.size());
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i) {
    const float a = channel[i - 1], b = channel[i];
    if ((a < 0) == (b < 0)) continue;
    const double at = static_cast<double>(i - 1) + a / (a - b);
    if (first < 0) first = at;
    last = at;
    ++crossings;
  }
  return crossings < 2 ? 0 : (crossings - 1) * static_cast<double>(rate) / (2.0 * (last - first));
}

// Root mean square of [from, to).
inline double rms(const std::vector<float>& channel, size_t from, size_t to) {
  to = std::min(to, channel.size());
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += channel[i] * channel[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

}  // namespace sound_sync
