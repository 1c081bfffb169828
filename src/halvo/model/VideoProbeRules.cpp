#include "model/VideoProbeRules.h"

#include <algorithm>
#include <cmath>

#include "llog.h"
#include "model/StitchParam.h"

namespace video_probe {

float frameRate(const StreamFacts& facts, const std::string& path) {
  if (facts.avgRateNum > 0 && facts.avgRateDen > 0) {
    return static_cast<float>(static_cast<double>(facts.avgRateNum) / facts.avgRateDen);
  }
  if (facts.realRateNum > 0 && facts.realRateDen > 0) {
    const float rate =
        static_cast<float>(static_cast<double>(facts.realRateNum) / facts.realRateDen);
    LLOG(WARNING) << "no average frame rate, using the stream rate " << rate << ",file:" << path;
    return rate;
  }
  LLOG(WARNING) << "no frame rate, using 30,file:" << path;
  return 30.0f;
}

void applyToGroup(VideoFileGroup& group, const StreamFacts& facts, const std::string& path) {
  group.width = facts.width;
  group.height = facts.height;
  if (facts.durationMs < 0) LLOG(WARNING) << "video gives no duration,file:" << path;
  const float seconds = static_cast<float>(facts.durationMs) / 1000.0f;
  if (seconds < group.start) group.start = seconds;
  if (seconds < group.end) group.end = seconds;
  if (group.end == 0) group.end = seconds;
  group.fps = frameRate(facts, path);
}

void applyToJob(StitchParam& param, const StreamFacts& facts, float groupFps) {
  // The upper bound wins: a file shorter than a second gives less than 500.
  param.blend.captureTime =
      std::min<int64_t>(std::max<int64_t>(param.blend.captureTime, 500), facts.durationMs - 500);
  if (param.output.fps == 0) {
    param.output.fps = groupFps;
  } else if (!(std::fabs(param.output.fps - groupFps) <= 0.001f * groupFps)) {
    // The encoder keeps the frames' own times: no rate is ever converted.
    LLOG(WARNING) << "output video fps=\"" << param.output.fps << "\" is not used: the video keeps the frame rate of "
                  << "its inputs (" << groupFps << " fps)";
  }
}

namespace {

// Two times rounded to whole milliseconds are up to one apart, and a little more.
constexpr double kRounding = 0.0015;

}  // namespace

LateStart lateStart(const std::vector<double>& firsts, double fps) {
  LateStart late;
  if (firsts.empty() || !(fps > 0)) return late;
  const auto earliest = std::min_element(firsts.begin(), firsts.end());
  const auto latest = std::max_element(firsts.begin(), firsts.end());
  late.lens = static_cast<size_t>(latest - firsts.begin());
  late.after = *latest - *earliest;
  late.frames = framesLate(*latest, *earliest, fps);
  for (size_t lens = 0; lens < firsts.size(); ++lens) {
    const int64_t frames = framesLate(firsts[lens], *earliest, fps);
    if (frames > 0) late.late.emplace_back(lens, frames);
  }
  // A frame within a period (less the rounding) of the late lens's first is
  // matched with it by the frame sync.
  if (late.frames > 0) late.keepFrom = late.after - 1 / fps + kRounding;
  return late;
}

LensTimes lensTimes(const std::vector<double>& times, double fps, double firstOffset) {
  LensTimes result;
  result.pictures = static_cast<int64_t>(times.size());
  result.slots = result.pictures;
  result.wholeSteps = true;
  result.pace = fps;
  if (!times.empty()) result.line = times[0];
  if (times.size() < 3 || !(fps > 0)) {
    if (times.size() == 2 && fps > 0) {
      const double since = times[1] - times[0];
      result.lastOffset = (since + firstOffset) * fps - std::max(1.0, std::round(since * fps));
    }
    return result;
  }
  const double period = 1 / fps;
  const size_t count = times.size();
  std::vector<double> slot(count, 0);
  // The line t = origin + step * slot the times follow: first the clock's
  // period from the first picture, then the fit of the slots found.
  double origin = times[0], step = period;
  for (int pass = 0; pass < 3; ++pass) {
    int64_t last = -1;
    for (size_t n = 0; n < count; ++n) {
      int64_t k = std::llround((times[n] - origin) / step);
      if (pass == 0 && n > 0) {
        // The first pass follows the times as they go: the mean offset of
        // the last few pictures from their frame times.
        double offset = 0;
        const size_t from = n > 16 ? n - 16 : 0;
        for (size_t m = from; m < n; ++m) offset += times[m] - slot[m] * step;
        offset /= static_cast<double>(n - from);
        k = std::llround((times[n] - offset) / step);
      }
      k = std::max(k, last + 1);
      slot[n] = static_cast<double>(k);
      last = k;
    }
    const double start = slot[0];
    for (double& k : slot) k -= start;
    double meanK = 0, meanT = 0;
    for (size_t n = 0; n < count; ++n) {
      meanK += slot[n];
      meanT += times[n];
    }
    meanK /= static_cast<double>(count);
    meanT /= static_cast<double>(count);
    double kk = 0, kt = 0;
    for (size_t n = 0; n < count; ++n) {
      kk += (slot[n] - meanK) * (slot[n] - meanK);
      kt += (slot[n] - meanK) * (times[n] - meanT);
    }
    if (!(kk > 0) || !(kt > 0)) break;
    step = kt / kk;
    origin = meanT - step * meanK;
  }
  const double slots = slot.back();
  result.slots = static_cast<int64_t>(slots) + 1;
  result.pace = 1 / step;
  result.drift = slots * (step - period) / period;
  result.line = origin;
  result.lastOffset = (times.back() - times[0] + firstOffset - slots * period) / period;
  // On the clock's own frame times, counted from the first picture.
  double low = 0, high = 0;
  for (size_t n = 0; n < count; ++n) {
    const double off = times[n] - times[0] - slot[n] * period;
    low = std::min(low, off);
    high = std::max(high, off);
  }
  result.wholeSteps = high - low <= 2 * kRounding;
  return result;
}

std::vector<LensPlace> placeLenses(const std::vector<LensClock>& lenses, double fps) {
  std::vector<LensPlace> places(lenses.size());
  if (lenses.empty() || !(fps > 0)) return places;
  const double period = 1 / fps;
  struct Facts {
    double first = 0;     // its first picture
    double line = 0;      // its own clock at its first picture's frame
    bool placed = false;  // counted from its own clock, not kept as it is
    bool known = false;   // its pictures were read
  };
  std::vector<Facts> facts(lenses.size());
  bool anyPlaced = false;
  double shared = 0;  // the earliest placed lens's clock
  for (size_t i = 0; i < lenses.size(); ++i) {
    const LensClock& lens = lenses[i];
    Facts& f = facts[i];
    if (!lens.pictures.empty()) {
      f.known = true;
      f.first = lens.pictures.front();
      f.line = lens.steady ? f.first : lensTimes(lens.pictures, fps).line;
      // The sound's priming came before the pictures: the writer moved them
      // by it. A frame after the sound (less the rounding) is a lens
      // started late.
      const bool moved = lens.sound < f.line - kRounding && f.line - lens.sound < period - kRounding;
      f.placed = lens.steady || moved;
    }
    if (f.placed && (!anyPlaced || f.line < shared)) shared = f.line;
    anyPlaced = anyPlaced || f.placed;
  }
  if (!anyPlaced) {
    bool any = false;
    for (const Facts& f : facts) {
      if (f.known && (!any || f.first < shared)) shared = f.first;
      any = any || f.known;
    }
  }
  // A lens kept as it is lies at its own whole frames on the shared clock;
  // one that starts frames before the placed lenses starts the group.
  int64_t before = 0;
  for (const Facts& f : facts) {
    if (f.known && !f.placed) before = std::min<int64_t>(before, std::llround((f.line - shared) * fps));
  }
  const double zero = shared + static_cast<double>(before) * period;
  for (size_t i = 0; i < lenses.size(); ++i) {
    const Facts& f = facts[i];
    LensPlace& place = places[i];
    if (!f.known) {
      place.origin = zero;
    } else if (f.placed) {
      place.frames = framesLate(f.line, shared, fps) - before;
      place.origin = f.line - static_cast<double>(place.frames) * period;
    } else {
      place.frames = std::max<int64_t>(0, std::llround((f.line - zero) * fps));
      place.origin = zero;
    }
    if (f.known) place.first = f.first - place.origin;
  }
  return places;
}

int64_t framesLate(double first, double earliest, double fps) {
  return static_cast<int64_t>(std::floor((first - earliest + kRounding) * fps));
}

}  // namespace video_probe
