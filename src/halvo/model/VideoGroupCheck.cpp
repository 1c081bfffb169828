#include "model/VideoGroupCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "llog.h"
#include "model/StitchParam.h"

namespace {

// What the demuxer tells of one clip's video stream.
struct Clip {
  std::string path;
  bool read = false;     // a regular file with a video stream
  int width = 0;
  int height = 0;
  double seconds = -1;   // -1 when the file gives no length
  double fps = 0;        // 0 when the file gives no rate
};

Clip readClip(const std::string& path) {
  Clip clip;
  clip.path = path;
  struct stat info;
  // Only regular files: a FIFO would block the demuxer. The job's file check
  // names the others.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return clip;
  // libavformat alone, as the demuxer reads the stream, without the
  // demuxer's converter and its log lines.
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return clip;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closer(
      format, [](AVFormatContext* f) { avformat_close_input(&f); });
  avformat_find_stream_info(format, nullptr);
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return clip;
  const AVStream* stream = format->streams[index];
  clip.read = true;
  clip.width = stream->codecpar->width;
  clip.height = stream->codecpar->height;
  // Matroska and FLV streams carry no length of their own: the container's.
  if (stream->duration >= 0) {
    clip.seconds = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000}) / 1000.0;
  } else if (format->duration >= 0) {
    clip.seconds = av_rescale_q(format->duration, AV_TIME_BASE_Q, AVRational{1, 1000}) / 1000.0;
  }
  AVRational rate = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) clip.fps = av_q2d(rate);
  return clip;
}

// The group's clips the job reads (the first lensCount).
std::vector<Clip> readGroup(const VideoFileGroup& group, int lensCount) {
  std::vector<Clip> clips;
  const size_t used = std::min(group.files.size(), static_cast<size_t>(std::max(lensCount, 0)));
  for (size_t i = 0; i < used; ++i) clips.push_back(readClip(group.files[i]));
  return clips;
}

// The length of the shortest clip that gives one, or -1.
double shortest(const std::vector<Clip>& clips) {
  double seconds = -1;
  for (const Clip& clip : clips) {
    if (clip.read && clip.seconds >= 0 && (seconds < 0 || clip.seconds < seconds)) seconds = clip.seconds;
  }
  return seconds;
}

bool sameRate(double a, double b) { return std::fabs(a - b) <= video_groups::kRateTolerance * std::max(a, b); }

}  // namespace

namespace video_groups {

namespace {

std::string trimText(const VideoFileGroup& group) {
  std::ostringstream out;
  out << "trim start=\"" << group.start << "\" end=\"" << group.end << "\"";
  return out.str();
}

// Why the trim cannot be used, "" when it can; `length` is the shortest
// clip's (-1 unknown).
std::string trimProblem(const VideoFileGroup& group, double length) {
  if (!std::isfinite(group.start) || !std::isfinite(group.end)) return "a time is not a finite number";
  if (group.start < 0 || group.end < 0) return "a time is negative";
  // An end of 0 is the end of the clips.
  if (group.end != 0 && group.end <= group.start) return "its end is not after its start";
  if (length >= 0 && group.start >= length) {
    std::ostringstream out;
    out << "its start is beyond the end of the group's clips (" << length << " s)";
    return out.str();
  }
  return "";
}

// The most common value among the read clips (the first of equals).
template <typename Key>
Key mostCommon(const std::vector<Clip>& clips, Key (*key)(const Clip&)) {
  std::map<Key, int> counts;
  Key best{};
  int bestCount = 0;
  for (const Clip& clip : clips) {
    if (!clip.read) continue;
    const int count = ++counts[key(clip)];
    if (count > bestCount) {
      best = key(clip);
      bestCount = count;
    }
  }
  return best;
}

std::pair<int, int> sizeOf(const Clip& clip) { return {clip.width, clip.height}; }

}  // namespace

bool valuesUsable(const StitchParam& param) {
  bool ok = true;
  const int lensCount = param.input.lensCount;
  for (size_t g = 0; g < param.input.groups.size(); ++g) {
    const auto* group = dynamic_cast<const VideoFileGroup*>(param.input.groups[g].get());
    if (!group) continue;
    // The clips are read only where a start must be held against them.
    const bool measure = std::isfinite(group->start) && group->start > 0;
    const std::string problem = trimProblem(*group, measure ? shortest(readGroup(*group, lensCount)) : -1);
    if (problem.empty()) continue;
    LLOG(ERROR) << "video group " << g << ": " << trimText(*group) << " cannot be used: " << problem;
    ok = false;
  }
  const BlendParam& blend = param.blend;
  if (blend.calibration && !param.input.groups.empty()) {
    const char* text = blend.captureTimeText.c_str();
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    std::string problem;
    if (blend.captureTimeText.empty()) {
      // Not given: the calibration takes its frame from the start.
    } else if (end == text || !std::isfinite(seconds)) {
      problem = "it is not a finite number";
    } else if (seconds < 0) {
      problem = "it is negative";
    } else if (const auto* first = dynamic_cast<const VideoFileGroup*>(param.input.groups[0].get())) {
      const double length = shortest(readGroup(*first, lensCount));
      if (length >= 0 && seconds > length) {
        std::ostringstream out;
        out << "it is beyond the end of the first group's clips (" << length << " s)";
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

bool clipsMatch(const StitchParam& param) {
  bool ok = true;
  double firstRate = 0;
  for (size_t g = 0; g < param.input.groups.size(); ++g) {
    const auto* group = dynamic_cast<const VideoFileGroup*>(param.input.groups[g].get());
    if (!group) continue;
    const std::vector<Clip> clips = readGroup(*group, param.input.lensCount);
    const std::pair<int, int> size = mostCommon<std::pair<int, int>>(clips, sizeOf);
    const double rate = mostCommon<double>(clips, [](const Clip& c) { return c.fps; });
    bool matched = true;
    for (size_t lens = 0; lens < clips.size(); ++lens) {
      const Clip& clip = clips[lens];
      if (!clip.read) continue;
      if (sizeOf(clip) != size) {
        LLOG(ERROR) << "video group " << g << ": lens " << lens << " clip " << clip.path << " is " << clip.width
                    << "x" << clip.height << ", the group's other clips are " << size.first << "x" << size.second
                    << ": the lenses of a group must be of one size";
        matched = false;
      }
      if (clip.fps > 0 && rate > 0 && !sameRate(clip.fps, rate)) {
        LLOG(ERROR) << "video group " << g << ": lens " << lens << " clip " << clip.path << " runs at " << clip.fps
                    << " fps, the group's other clips at " << rate
                    << " fps: its frames cannot be matched to theirs";
        matched = false;
      }
    }
    if (!matched) {
      ok = false;
      continue;
    }
    // A later group of another size is scaled to the offset's size, as the
    // first group is.
    if (g == 0) {
      firstRate = rate;
    } else if (rate > 0 && firstRate > 0 && !sameRate(rate, firstRate)) {
      LLOG(ERROR) << "video group " << g << ": its clips run at " << rate << " fps, video group 0's at "
                  << firstRate << " fps: the groups of one video must be of one frame rate";
      ok = false;
    }
    // A lens that ends early ends the group's video there: the others'
    // later frames have nothing to be stitched with.
    size_t shortLens = clips.size();
    double longest = -1;
    for (size_t lens = 0; lens < clips.size(); ++lens) {
      const Clip& clip = clips[lens];
      if (!clip.read || clip.seconds < 0) continue;
      if (shortLens == clips.size() || clip.seconds < clips[shortLens].seconds) shortLens = lens;
      longest = std::max(longest, clip.seconds);
    }
    if (shortLens == clips.size()) continue;
    const double ends = clips[shortLens].seconds;
    const double wanted = group->end > 0 ? std::min<double>(group->end, longest) : longest;
    // Over a frame and a half short: more than the rounding of one length.
    const double frame = rate > 0 ? 1.0 / rate : 1.0 / 30;
    if (ends < wanted - 1.5 * frame) {
      LLOG(WARNING) << "video group " << g << ": lens " << shortLens << " clip " << clips[shortLens].path << " lasts "
                    << ends << " s, the longest " << longest << " s: the video of the group holds only "
                    << std::max(0.0, ends - group->start) << " s, up to " << ends
                    << " s of the clips, where this lens ends";
    }
  }
  return ok;
}

}  // namespace video_groups
