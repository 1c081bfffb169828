#include "jobcheck/GyroCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>

#include "llog.h"
#include "model/GyroManager.h"
#include "model/ImageMetadata.h"
#include "model/StitchParam.h"

namespace gyro_check {

namespace {

// How far the samples may fall short of either end of the stitched part of
// the clips: the stabiliser holds the nearest sample over such a gap.
constexpr double kCoverageSlack = 0.1;

bool fail(const std::string& what, const std::string& problem) {
  LLOG(ERROR) << "unusable gyro data in " << what << ": " << problem;
  return false;
}

// Text that starts with no number ("abc", "") reads as 0 and would
// stabilise on a time offset nobody gave.
bool isNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  std::strtod(begin, &end);
  return end != begin;
}

// Every gyro file holds usable samples, and together they cover the part of
// every video group that is stitched (its trim range, or the whole clip), on
// their clock.
bool videoUsable(const StitchParam& param, const std::string& paramFile) {
  const GyroParam& gyro = param.gyro;
  if (gyro.files.empty()) {
    LLOG(WARNING) << "gyro use is on but the gyro element names no gyro file; the video is not stabilised";
    return true;
  }
  if (!isNumber(gyro.timeOffsetText)) {
    return fail(paramFile, "timeOffset \"" + gyro.timeOffsetText +
                               "\" is not a number; it is required: the seconds from the video's clock to the "
                               "gyro samples'");
  }
  double first = std::numeric_limits<double>::infinity();
  double last = -first;
  size_t samples = 0;
  for (const std::string& path : gyro.files) {
    const GyroManager::FileCheck file = GyroManager::check(path, gyro.version);
    if (!file.problem.empty()) return fail(path, file.problem);
    first = std::min(first, file.first);
    last = std::max(last, file.last);
    samples += file.samples;
  }
  const std::string named = gyro.files.size() == 1 ? gyro.files[0] : "the gyro files";
  if (samples < 2) return fail(named, "it holds a single sample, which cannot follow the camera's turns");
  for (size_t g = 0; g < param.input.groups.size(); ++g) {
    const auto video = std::dynamic_pointer_cast<VideoFileGroup>(param.input.groups[g]);
    if (!video) continue;
    // The probe has set the end to the clip's length when the trim gave none.
    const double from = gyro.timeOffset + video->start;
    const double to = gyro.timeOffset + std::max(video->end, video->start);
    if (first <= from + kCoverageSlack && last >= to - kCoverageSlack) continue;
    std::ostringstream problem;
    problem << "its samples run from " << first << " s to " << last << " s, but with timeOffset "
            << gyro.timeOffset << " video group " << g << " runs from " << from << " s to " << to
            << " s on their clock: the samples do not cover it";
    if (to + kCoverageSlack < first || from - kCoverageSlack > last) problem << " (no sample falls within it)";
    return fail(named, problem.str());
  }
  return true;
}

// The reading the photo's Exif user comment gives, checked; a photo without
// one is skipped with a WARNING.
bool photoUsable(const std::string& photo) {
  std::string problem;
  const auto reading = ImageMetadata(photo).readGyro(&problem);
  if (!problem.empty()) return fail(photo, problem);
  if (!reading) {
    LLOG(WARNING) << "gyro use is on but " << photo << " holds no gyro reading; its panorama is not levelled";
    return true;
  }
  problem = readingProblem(*reading);
  return problem.empty() || fail(photo, "the reading of its Exif user comment: " + problem);
}

}  // namespace

std::string valuesProblem(const double rates[3], const double accelerations[3]) {
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(rates[i])) return "a gyroscope rate is not a finite number";
    if (std::fabs(rates[i]) > kMaxRate) return "a gyroscope rate is beyond any sensor";
  }
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(accelerations[i])) return "an accelerometer value is not a finite number";
    if (std::fabs(accelerations[i]) > kMaxAcceleration) return "an accelerometer value is beyond any sensor";
  }
  return "";
}

std::string readingProblem(const vlq::halvo::GyroData& r) {
  const double rates[3] = {r.gx, r.gy, r.gz};
  const double accelerations[3] = {r.ax, r.ay, r.az};
  std::string problem = valuesProblem(rates, accelerations);
  if (problem.empty() && r.ax == 0 && r.ay == 0 && r.az == 0) {
    problem = "the accelerometer reads zero, which gives no direction of gravity";
  }
  return problem;
}

bool usable(const StitchParam& param, const std::string& paramFile) {
  const GyroParam& gyro = param.gyro;
  if (!gyro.enable) return true;
  if (!std::isfinite(gyro.timeOffset)) {
    std::ostringstream problem;
    problem << "timeOffset " << gyro.timeOffset << " is not a finite number";
    return fail(paramFile, problem.str());
  }
  const int32_t type = param.input.type;
  if (type == InputParam::kVideo) return videoUsable(param, paramFile);

  const bool sequence = type == InputParam::kTimelapse || type == InputParam::kBurst;
  if (gyro.gyroData && sequence) {
    LLOG(WARNING) << "the gyroData of " << paramFile
                  << " is not used: time-lapse and burst groups are levelled from their own first photos";
  } else if (gyro.gyroData) {
    const std::string problem = readingProblem(*gyro.gyroData);
    return problem.empty() || fail(paramFile, "gyroData: " + problem);
  }
  for (const auto& group : param.input.groups) {
    if (!group || group->files.empty()) continue;
    if (!photoUsable(group->files[0])) return false;
    if (!sequence) break;
  }
  return true;
}

}  // namespace gyro_check
