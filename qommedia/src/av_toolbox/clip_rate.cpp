#include "av_toolbox/clip_rate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>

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

ClipRate ClipRateOfFile(const std::string& path) {
  // Only regular files: a FIFO would block the demuxer.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ClipRate();
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return ClipRate();
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closer(
      format, [](AVFormatContext* f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(format, nullptr) < 0) return ClipRate();
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return ClipRate();
  return ClipRateOf(*format->streams[index]);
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
