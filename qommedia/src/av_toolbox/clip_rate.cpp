#include "av_toolbox/clip_rate.h"

#include <algorithm>
#include <cmath>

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

bool SameFrameRate(const ClipRate& clip, int64_t frames, double fps, double tolerance) {
  const double own = clip.fps();
  double slack = tolerance * std::max(own, fps);
  if (clip.variable && frames > 0) slack += own / static_cast<double>(frames);
  return std::fabs(own - fps) <= slack;
}

}  // namespace vlq
