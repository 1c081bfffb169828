/*
 * Judges each video group's trim in two passes. The first, valuesUsable, tests the numbers through
 * `problem` and reads clips only when a start above 0 must be measured; the second, holdsPictures,
 * turns the times into milliseconds and looks for pictures in that window, lens by lens. A group
 * that is not a VideoFileGroup is passed over, and a bad one does not end the loop, so one run
 * reports every group at fault. holdsPictures does not test for finite times itself: valuesUsable
 * has to pass first, as casting a NaN or infinity to int64_t is undefined.
 */
#include "jobcheck/TrimCheck.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "jobcheck/ClipFacts.h"
#include "llog.h"
#include "model/StitchParam.h"

namespace trim_check {

namespace {

std::string trimText(const VideoFileGroup& group) {
  std::ostringstream out;
  out << "trim start=\"" << group.start << "\" end=\"" << group.end << "\"";
  return out.str();
}

// Why the trim cannot be used, "" when it can; `shortestClip` is the
// group's shortest clip (null unknown).
std::string problem(const VideoFileGroup& group, const clip_facts::Clip* shortestClip) {
  // Comes first because NaN compares false: an end of NaN would pass each test below.
  if (!std::isfinite(group.start) || !std::isfinite(group.end)) return "a time is not a finite number";
  if (group.start < 0 || group.end < 0) return "a time is negative";
  // An end of 0 is the end of the clips.
  if (group.end != 0 && group.end <= group.start) return "its end is not after its start";
  // A start equal to the length is refused too: for a clip of 10 s, 10 fails here, while 9.99
  // passes and is left to holdsPictures.
  if (shortestClip != nullptr && group.start >= shortestClip->exact) {
    std::ostringstream out;
    out << "its start is beyond the end of the group's clips (" << shortestClip->seconds << " s)";
    return out.str();
  }
  return "";
}

// Whole milliseconds, as the stitcher's trimmed sources take them.
int64_t milliseconds(float seconds) { return static_cast<int64_t>(seconds * 1000.0f); }

std::string seconds(double value) {
  std::ostringstream out;
  out << std::round(value * 1000.0) / 1000.0 << " s";
  return out.str();
}

}  // namespace

bool valuesUsable(const StitchParam& param) {
  bool ok = true;
  for (size_t g = 0; g < param.input.groups.size(); ++g) {
    const auto* group = dynamic_cast<const VideoFileGroup*>(param.input.groups[g].get());
    if (!group) continue;
    // The clips are read only where a start must be held against them.
    const bool measure = std::isfinite(group->start) && group->start > 0;
    const std::vector<clip_facts::Clip> clips =
        measure ? clip_facts::readGroup(*group, param.input.lensCount) : std::vector<clip_facts::Clip>();
    const std::string why = problem(*group, clip_facts::shortest(clips));
    if (why.empty()) continue;
    LLOG(ERROR) << "video group " << g << ": " << trimText(*group) << " cannot be used: " << why;
    ok = false;
  }
  return ok;
}

bool holdsPictures(const StitchParam& param) {
  bool ok = true;
  for (size_t g = 0; g < param.input.groups.size(); ++g) {
    const auto* group = dynamic_cast<const VideoFileGroup*>(param.input.groups[g].get());
    // With both times at 0 the whole clips are used and there is no window to test.
    if (!group || (!(group->start > 0) && !(group->end > 0))) continue;
    // A negative lensCount becomes 0 before the cast, which would otherwise make it a huge count.
    const size_t used = std::min(group->files.size(), static_cast<size_t>(std::max(param.input.lensCount, 0)));
    if (used == 0) continue;
    const int64_t startMs = milliseconds(group->start);
    // An end of 0 runs to the end of the group's first clip, as the probe sets it.
    int64_t endMs = milliseconds(group->end);
    if (!(group->end > 0)) {
      // This end serves all lenses of the group. A length of 12.3456 s gives 12346 ms; an unknown
      // one (negative) leaves the window practically open.
      const clip_facts::Clip first = clip_facts::read(group->files[0]);
      endMs = first.seconds >= 0 ? static_cast<int64_t>(std::llround(first.seconds * 1000.0)) : INT64_MAX / 4;
    }
    for (size_t lens = 0; lens < used; ++lens) {
      const std::string& path = group->files[lens];
      const clip_facts::TrimWindow window = clip_facts::trimWindow(path, startMs, endMs);
      if (!window.readable || window.holdsPicture) continue;
      // With pictures at 0 and 0.04 s, a trim from 0.01 to 0.03 has one after it and takes the
      // other branch.
      if (window.after < 0) {
        const double last = clip_facts::lastPictureSeconds(path);
        LLOG(ERROR) << "video group " << g << ": " << trimText(*group)
                    << " cannot be used: its start is after the last picture of lens " << lens << " clip " << path
                    << " (at " << (last >= 0 ? last : window.before) << " s; the clip lasts "
                    << clip_facts::read(path).seconds << " s): no frame would be stitched";
      } else {
        LLOG(ERROR) << "video group " << g << ": " << trimText(*group) << " holds no picture of lens " << lens
                    << " clip " << path << ": its pictures nearest the trim are at "
                    << (window.before >= 0 ? seconds(window.before) + " and " : std::string("")) << seconds(window.after)
                    << " (a trim takes the pictures from its start up to, not including, its end): no frame would "
                       "be stitched";
      }
      ok = false;
      // One ERROR per group: its remaining lenses are not looked at.
      break;
    }
  }
  return ok;
}

}  // namespace trim_check
