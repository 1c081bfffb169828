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
  double seconds = -1;   // -1 when the file gives no length; to the millisecond, as shown
  double exact = -1;     // the same length unrounded, to compare times with
  double fps = 0;        // nominal rate; 0 when the file gives no rate
  int64_t frames = 0;    // pictures the container says it holds; 0 when unknown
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
    clip.exact = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (format->duration >= 0) {
    clip.seconds = av_rescale_q(format->duration, AV_TIME_BASE_Q, AVRational{1, 1000}) / 1000.0;
    clip.exact = static_cast<double>(format->duration) / AV_TIME_BASE;
  }
  // The nominal rate: a camera that dropped a frame keeps its timestamps, and
  // only the average says fewer frames a second.
  AVRational rate = stream->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream->avg_frame_rate;
  if (rate.num > 0 && rate.den > 0) clip.fps = av_q2d(rate);
  clip.frames = stream->nb_frames;
  return clip;
}

// The time of the clip's last picture, counted from its first shown picture;
// -1 when it cannot be read. Reads from the last key frame on.
double lastPictureSeconds(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return -1;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closer(
      format, [](AVFormatContext* f) { avformat_close_input(&f); });
  avformat_find_stream_info(format, nullptr);
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return -1;
  const AVStream* stream = format->streams[index];
  const int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  if (stream->duration > 0) av_seek_frame(format, index, first + stream->duration, AVSEEK_FLAG_BACKWARD);
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return -1;
  int64_t last = AV_NOPTS_VALUE;
  while (av_read_frame(format, packet) == 0) {
    // Pictures an edit list hides are not the clip's.
    if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      last = last == AV_NOPTS_VALUE ? packet->pts : std::max(last, packet->pts);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (last == AV_NOPTS_VALUE) return -1;
  return static_cast<double>(last - first) * av_q2d(stream->time_base);
}

// The group's clips the job reads (the first lensCount).
std::vector<Clip> readGroup(const VideoFileGroup& group, int lensCount) {
  std::vector<Clip> clips;
  const size_t used = std::min(group.files.size(), static_cast<size_t>(std::max(lensCount, 0)));
  for (size_t i = 0; i < used; ++i) clips.push_back(readClip(group.files[i]));
  return clips;
}

// The shortest clip that gives a length; null when none does.
const Clip* shortest(const std::vector<Clip>& clips) {
  const Clip* found = nullptr;
  for (const Clip& clip : clips) {
    if (clip.read && clip.exact >= 0 && (found == nullptr || clip.exact < found->exact)) found = &clip;
  }
  return found;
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

// Why the trim cannot be used, "" when it can; `shortestClip` is the
// group's shortest clip (null unknown).
std::string trimProblem(const VideoFileGroup& group, const Clip* shortestClip) {
  if (!std::isfinite(group.start) || !std::isfinite(group.end)) return "a time is not a finite number";
  if (group.start < 0 || group.end < 0) return "a time is negative";
  // An end of 0 is the end of the clips.
  if (group.end != 0 && group.end <= group.start) return "its end is not after its start";
  if (shortestClip != nullptr && group.start >= shortestClip->exact) {
    std::ostringstream out;
    out << "its start is beyond the end of the group's clips (" << shortestClip->seconds << " s)";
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
    const std::vector<Clip> clips = measure ? readGroup(*group, lensCount) : std::vector<Clip>();
    const std::string problem = trimProblem(*group, shortest(clips));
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
      const std::vector<Clip> clips = readGroup(*first, lensCount);
      // The exact length: 40 frames at 30 fps last 1.3333... s, shown as 1.333.
      const Clip* shortestClip = shortest(clips);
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
    // A camera that dropped frames keeps the others' times: the sync matches
    // frames by time, so the clip stitches, but the user hears of it.
    for (size_t lens = 0; lens < clips.size(); ++lens) {
      const Clip& clip = clips[lens];
      if (!clip.read || clip.frames <= 0 || clip.fps <= 0 || clip.exact <= 0) continue;
      const int64_t expected = std::llround(clip.exact * clip.fps);
      if (expected <= clip.frames) continue;
      LLOG(WARNING) << "video group " << g << ": lens " << lens << " clip " << clip.path << " lacks "
                    << expected - clip.frames << " of its " << expected << " frames at " << clip.fps
                    << " fps (it holds " << clip.frames << " in " << clip.seconds
                    << " s): the other lenses' frames are matched to its frames by time";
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

bool trimStartsReachPictures(const StitchParam& param) {
  bool ok = true;
  for (size_t g = 0; g < param.input.groups.size(); ++g) {
    const auto* group = dynamic_cast<const VideoFileGroup*>(param.input.groups[g].get());
    if (!group || !(group->start > 0)) continue;
    const size_t used = std::min(group->files.size(), static_cast<size_t>(std::max(param.input.lensCount, 0)));
    for (size_t lens = 0; lens < used; ++lens) {
      const std::string& path = group->files[lens];
      const double last = lastPictureSeconds(path);
      // In whole milliseconds, as the stitcher's trim takes it.
      const double startMs = static_cast<double>(static_cast<long long>(group->start * 1000.0f));
      if (last < 0 || startMs <= std::round(last * 1000.0 * 1000.0) / 1000.0) continue;
      const Clip clip = readClip(path);
      LLOG(ERROR) << "video group " << g << ": " << trimText(*group)
                  << " cannot be used: its start is after the last picture of lens " << lens << " clip " << path
                  << " (at " << last << " s; the clip lasts " << clip.seconds << " s): no frame would be stitched";
      ok = false;
      break;
    }
  }
  return ok;
}

}  // namespace video_groups
