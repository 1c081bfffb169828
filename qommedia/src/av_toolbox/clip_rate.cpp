#include "av_toolbox/clip_rate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "av_toolbox/demuxer.h"

namespace vlq {

namespace {

bool Positive(AVRational rate) { return rate.num > 0 && rate.den > 0; }

}  // namespace

ClipRate ClipRateOf(AVRational nominal, AVRational average) {
  ClipRate result;
  const bool hasAverage = Positive(average) && av_q2d(average) < kFrameRateCeiling;
  if (Positive(nominal)) {
    const double fps = av_q2d(nominal);
    bool plausible = fps < kFrameRateCeiling;
    if (plausible && hasAverage) {
      const double ratio = fps / av_q2d(average);
      plausible = ratio <= kNominalToAverageLimit && ratio >= 1 / kNominalToAverageLimit;
    }
    if (plausible) {
      result.rate = nominal;
      return result;
    }
    result.variable = true;
  }
  if (hasAverage) result.rate = average;
  return result;
}

namespace {

// The rates cameras record at. A nominal rate near one of them but not one
// (1000/33 from times 33 ms apart) is a clock off that rate, not a rate.
const AVRational kStandardRates[] = {{10, 1},     {12, 1},       {15, 1},  {20, 1},      {24000, 1001},
                                     {24, 1},     {25, 1},       {30000, 1001}, {30, 1}, {48000, 1001},
                                     {48, 1},     {50, 1},       {60000, 1001}, {60, 1}, {90, 1},
                                     {100, 1},    {120000, 1001}, {120, 1}, {240, 1}};
constexpr double kNearStandard = 0.02;

bool IsStandard(AVRational rate) {
  if (rate.num <= 0 || rate.den <= 0) return false;
  for (const AVRational standard : kStandardRates) {
    if (av_cmp_q(rate, standard) == 0) return true;
  }
  return false;
}

bool NearButNotStandard(AVRational rate) {
  if (IsStandard(rate)) return false;
  for (const AVRational standard : kStandardRates) {
    if (std::fabs(av_q2d(rate) / av_q2d(standard) - 1) <= kNearStandard) return true;
  }
  return false;
}

// Every time (sorted, seconds) a whole number of steps of `rate` from the
// first, within `slack`: frames at that rate, some perhaps dropped.
bool OnGrid(const std::vector<double>& times, AVRational rate, double slack) {
  const double step = 1 / av_q2d(rate);
  int64_t last = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    const double since = times[i] - times[0];
    const int64_t steps = std::llround(since / step);
    if (steps <= last || std::fabs(since - static_cast<double>(steps) * step) > slack) return false;
    last = steps;
  }
  return true;
}

}  // namespace

ClipRate ClipRateOf(AVFormatContext& format, int index, ClipStart* start) {
  const AVStream& stream = *format.streams[index];
  ClipRate result = ClipRateOf(stream);
  const int soundIndex = av_find_best_stream(&format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  std::vector<int64_t> ticks;
  int64_t soundTicks = AV_NOPTS_VALUE;
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return result;
  int packets = 0;
  while (packets < kTimesLookedAt && av_read_frame(&format, packet) == 0) {
    // Pictures an edit list hides are not shown, nor is an encoder's priming.
    const bool shown = packet->pts != AV_NOPTS_VALUE && !(packet->flags & AV_PKT_FLAG_DISCARD);
    if (packet->stream_index == index) {
      ++packets;
      if (shown) ticks.push_back(packet->pts);
    } else if (packet->stream_index == soundIndex && shown) {
      soundTicks = soundTicks == AV_NOPTS_VALUE ? packet->pts : std::min(soundTicks, packet->pts);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  // Decoding order: the last few shown times may not have come yet, which
  // leaves a gap of whole steps, as a dropped frame does.
  std::sort(ticks.begin(), ticks.end());
  if (packets == kTimesLookedAt && stream.codecpar != nullptr) {
    const size_t pending = static_cast<size_t>(std::max(stream.codecpar->video_delay, 0)) + 1;
    if (ticks.size() > pending + 2) ticks.resize(ticks.size() - pending);
  }
  const double base = av_q2d(stream.time_base);
  std::vector<double> times;
  for (const int64_t t : ticks) times.push_back(static_cast<double>(t) * base);
  if (start != nullptr) {
    start->pictures = times;
    if (soundTicks != AV_NOPTS_VALUE) {
      start->sound = static_cast<double>(soundTicks) * av_q2d(format.streams[soundIndex]->time_base);
    }
  }
  if (ticks.size() < 2) return result;
  // Two times rounded to whole milliseconds (or coarser ticks) are up to one
  // apart, and a little more.
  const double slack = std::max(0.001, base) + 0.0005;

  // The rate the container states, when it is a camera's and holds the
  // times: a few times fit neighbouring rates alike (7 frames in
  // milliseconds lie on both 30 and 30000/1001 fps, and FFmpeg's nominal
  // rate is then the latter), which their count would tell apart.
  const AVRational stated = stream.avg_frame_rate;
  if (IsStandard(stated) && OnGrid(times, stated, slack)) return ClipRate{stated, false};
  // The nominal rate, when the times lie on its steps.
  if (!result.variable && result.known() && !NearButNotStandard(result.rate) && OnGrid(times, result.rate, slack)) {
    return result;
  }
  // A remuxed clip may name another rate (Matroska: the average of the MP4 it
  // came from, which lacked frames) while its times lie on a camera's rate:
  // the camera rate nearest their pace (each gap counted in steps of the
  // median gap) that holds them.
  std::vector<double> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  std::vector<double> sorted = gaps;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = sorted[sorted.size() / 2];
  if (median > 0) {
    double steps = 0;
    for (const double gap : gaps) steps += std::max(1.0, std::round(gap / median));
    const double pace = steps / (times.back() - times.front());
    std::vector<AVRational> near;
    for (const AVRational standard : kStandardRates) {
      if (std::fabs(std::log(av_q2d(standard) / pace)) < 0.1) near.push_back(standard);
    }
    std::sort(near.begin(), near.end(), [&](AVRational a, AVRational b) {
      return std::fabs(std::log(av_q2d(a) / pace)) < std::fabs(std::log(av_q2d(b) / pace));
    });
    for (const AVRational standard : near) {
      if (OnGrid(times, standard, slack)) return ClipRate{standard, false};
    }
  }
  // Irregular times, or a clock off its rate: their average, measured the
  // same way in every container (their stated averages differ).
  result.variable = true;
  const int64_t span = ticks.back() - ticks.front();
  if (span > 0) {
    av_reduce(&result.rate.num, &result.rate.den,
              static_cast<int64_t>(ticks.size() - 1) * stream.time_base.den,
              span * stream.time_base.num, INT32_MAX);
  }
  return result;
}

ClipRate ClipRateOfFile(const std::string& path) {
  // Only regular files: a FIFO would block the demuxer.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ClipRate();
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return ClipRate();
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closer(
      format, [](AVFormatContext* f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(format, nullptr) < 0) return ClipRate();
  const int index = BestVideoStream(*format);
  if (index < 0) return ClipRate();
  return ClipRateOf(*format, index);
}

AVRational GroupFrameRate(const std::vector<ClipRate>& lenses, size_t reference) {
  if (reference >= lenses.size()) return AVRational{0, 1};
  if (!lenses[reference].variable && lenses[reference].known()) return lenses[reference].rate;
  for (const ClipRate& lens : lenses) {
    if (!lens.variable && lens.known()) return lens.rate;
  }
  return lenses[reference].known() ? lenses[reference].rate : AVRational{0, 1};
}

bool SameFrameRate(const ClipRate& clip, int64_t frames, double fps, double tolerance) {
  const double own = clip.fps();
  double slack = tolerance * std::max(own, fps);
  if (clip.variable && frames > 0) slack += own / static_cast<double>(frames);
  return std::fabs(own - fps) <= slack;
}

}  // namespace vlq
