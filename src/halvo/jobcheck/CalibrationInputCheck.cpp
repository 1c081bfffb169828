/*
 * Rejects a calibrating job whose first file group or capture time cannot be used. Both checks
 * pass at once when the job does not calibrate or has no groups. The file check only compares
 * counts, while the time check opens clips only after the number itself has been accepted.
 */
#include "jobcheck/CalibrationInputCheck.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "jobcheck/ClipFacts.h"
#include "llog.h"
#include "model/StitchParam.h"

namespace calibration_input {

bool filesUsable(const StitchParam& param) {
  if (!param.blend.calibration || param.input.groups.empty()) return true;
  const std::vector<std::string>& files = param.input.groups.front()->files;
  // Tested before the fixed count: lensCount 6 with 5 files fails here, while 5 with 5 passes and
  // fails below.
  if (param.input.lensCount != static_cast<int32_t>(files.size())) {
    LLOG(ERROR) << "calibration: lensCount is " << param.input.lensCount << ", the first file group holds "
                << files.size() << " files";
    return false;
  }
  if (files.size() != static_cast<size_t>(kLensCount)) {
    LLOG(ERROR) << "calibration: the first file group holds " << files.size() << " files, " << kLensCount
                << " needed";
    return false;
  }
  return true;
}

bool captureTimeUsable(const StitchParam& param) {
  const BlendParam& blend = param.blend;
  bool ok = true;
  if (blend.calibration && !param.input.groups.empty()) {
    const char* text = blend.captureTimeText.c_str();
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    std::string problem;
    // Must come first, because strtod also leaves `end` at `text` for an empty string, which is
    // allowed. Text such as "inf" or "nan" does parse and is refused by isfinite.
    if (blend.captureTimeText.empty()) {
      // Not given: the calibration takes its frame from the start.
    } else if (end == text || !std::isfinite(seconds)) {
      problem = "it is not a finite number";
    } else if (seconds < 0) {
      problem = "it is negative";
    } else if (const auto* first = dynamic_cast<const VideoFileGroup*>(param.input.groups[0].get())) {
      // A first group that is not video skips the length test, so any finite time from 0 up
      // passes.
      const std::vector<clip_facts::Clip> clips = clip_facts::readGroup(*first, param.input.lensCount);
      // The exact length: 40 frames at 30 fps last 1.3333... s, shown as 1.333.
      const clip_facts::Clip* shortestClip = clip_facts::shortest(clips);
      // No clip with a known length means no upper bound. For the 40-frame clip, 1.3333 passes and
      // 1.334 is refused; the rounded 1.333 would refuse both.
      if (shortestClip != nullptr && seconds > shortestClip->exact) {
        std::ostringstream out;
        out << "it is beyond the end of the first group's clips (" << shortestClip->seconds << " s)";
        problem = out.str();
      }
    }
    if (!problem.empty()) {
      LLOG(ERROR) << "calibration captureTime=\"" << blend.captureTimeText << "\" cannot be used: " << problem;
      ok = false;
    }
  }
  return ok;
}

}  // namespace calibration_input
