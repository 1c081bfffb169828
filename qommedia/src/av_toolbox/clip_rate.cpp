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

ClipRate ClipRateOf(AVFormatContext& format, int index) {
  const AVStream& stream = *format.streams[index];
  ClipRate result = ClipRateOf(stream);
  if (result.variable || !result.known()) return result;
  std::vector<int64_t> times;
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return result;
  int packets = 0;
  while (packets < kTimesLookedAt && av_read_frame(&format, packet) == 0) {
    // Pictures an edit list hides are not shown.
    if (packet->stream_index == index) {
      ++packets;
      if (packet->pts != AV_NOPTS_VALUE && !(packet->flags & AV_PKT_FLAG_DISCARD)) times.push_back(packet->pts);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  // Decoding order: the last few shown times may not have come yet, which
  // leaves a gap of whole steps, as a dropped frame does.
  std::sort(times.begin(), times.end());
  const double step = 1 / av_q2d(result.rate);
  const double base = av_q2d(stream.time_base);
  // Two times rounded to whole milliseconds (or coarser ticks) are up to one
  // apart, and a little more.
  const double slack = std::max(0.001, base) + 0.0005;
  for (size_t i = 1; i < times.size(); ++i) {
    const double gap = static_cast<double>(times[i] - times[i - 1]) * base;
    const double steps = std::round(gap / step);
    if (steps >= 1 && std::fabs(gap - steps * step) <= slack) continue;
    result.variable = true;
    const AVRational average = stream.avg_frame_rate;
    result.rate = Positive(average) && av_q2d(average) < kFrameRateCeiling ? average : AVRational{0, 1};
    break;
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
