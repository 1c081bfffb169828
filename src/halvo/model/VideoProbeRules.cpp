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
  // A frame within a period (less the rounding) of the late lens's first is
  // matched with it by the frame sync.
  if (late.frames > 0) late.keepFrom = late.after - 1 / fps + kRounding;
  return late;
}

int64_t framesLate(double first, double earliest, double fps) {
  return static_cast<int64_t>(std::floor((first - earliest + kRounding) * fps));
}

}  // namespace video_probe
