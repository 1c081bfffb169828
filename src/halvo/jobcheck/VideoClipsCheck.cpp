#include "jobcheck/VideoClipsCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "av_toolbox/demuxer.h"
#include "av_toolbox/ffmpeg_util.h"
#include "jobcheck/ClipFacts.h"
#include "llog.h"
#include "model/StitchParam.h"
#include "model/VideoProbeRules.h"

namespace {

// How many pictures a clip is found to hold: 0 when it is unusable (logged),
// 1 for a single picture, 2 for two or more.
int countPictures(const std::string& clip, size_t lens) {
  vlq::Demuxer demuxer(clip);
  const int opened = demuxer.Open(nullptr);
  const std::string which = "lens " + std::to_string(lens) + " clip " + clip;
  if (opened != 0) {
    LLOG(ERROR) << which << " cannot be opened: " << vlq::FFmpegErrorToString(opened);
    return 0;
  }
  const AVStream* stream = demuxer.video_stream();
  if (!stream) {
    LLOG(ERROR) << which << " holds no video stream";
    return 0;
  }
  if (!avcodec_find_decoder(stream->codecpar->codec_id)) {
    LLOG(ERROR) << which << " holds video no decoder here can read ("
                << avcodec_get_name(stream->codecpar->codec_id) << ")";
    return 0;
  }
  // Image formats (a photo renamed .mp4) and cover art are stills.
  const char* format = demuxer.fmt_ctx()->iformat->name;
  const size_t length = std::strlen(format);
  const bool imageFormat = std::strcmp(format, "image2") == 0 ||
                           (length > 5 && std::strcmp(format + length - 5, "_pipe") == 0);
  if (imageFormat || (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
    LLOG(ERROR) << which << " is a still image (" << format << "), not a video";
    return 0;
  }
  int pictures = 0;
  std::shared_ptr<vlq::QOMPacket> packet;
  while (pictures < 2 && demuxer.ReadNextPacket(packet) == 0) {
    if (packet && packet->stream_index == stream->index) ++pictures;
  }
  if (pictures == 0) LLOG(ERROR) << which << " holds no picture";
  return pictures;
}

using clip_facts::Clip;

// Seconds as a message shows them: to the millisecond.
double shownSeconds(double seconds) { return std::round(seconds * 1000) / 1000; }

// A drift in frames, or a measured rate, as a message shows it.
double shownFrames(double frames) { return std::round(frames * 100) / 100; }
double shownRate(double fps) { return std::round(fps * 100) / 100; }

bool sameRate(double a, double b) { return std::fabs(a - b) <= video_clips::kRateTolerance * std::max(a, b); }

// A clip's rate against the group's; an average is known to about one frame
// in the clip's count.
bool sameRate(const Clip& clip, double groupRate) {
  int64_t frames = clip.frames;
  if (frames <= 0 && clip.exact > 0) frames = std::llround(clip.exact * clip.fps);
  return vlq::SameFrameRate(clip.rate, frames, groupRate, video_clips::kRateTolerance);
}

// The clips whose frames come at a steady rate; all clips when none does.
std::vector<Clip> steadyClips(const std::vector<Clip>& clips) {
  std::vector<Clip> steady;
  for (const Clip& clip : clips) {
    if (clip.read && !clip.rate.variable) steady.push_back(clip);
  }
  return steady.empty() ? clips : steady;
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

namespace video_clips {

bool checkLensClips(const std::vector<std::string>& clips) {
  // FFmpeg's own lines (the demuxer's stream listing among them) go through
  // the log, not straight to standard error.
  vlq::InitFFmpeg();
  std::vector<int> pictures;
  bool ok = true;
  for (size_t lens = 0; lens < clips.size(); ++lens) {
    pictures.push_back(countPictures(clips[lens], lens));
    if (pictures.back() == 0) ok = false;
  }
  for (size_t moving = 0; moving < clips.size(); ++moving) {
    if (pictures[moving] < 2) continue;
    // One picture cannot follow the others' frames.
    for (size_t lens = 0; lens < clips.size(); ++lens) {
      if (pictures[lens] != 1) continue;
      LLOG(ERROR) << "lens " << lens << " clip " << clips[lens] << " holds a single picture while lens "
                  << moving << " holds a video";
      ok = false;
    }
    break;
  }
  return ok;
}

bool wholeClips(const StitchParam& param) {
  vlq::InitFFmpeg();
  // Each clip once (by device and inode: another spelling of its path is the
  // same file), with the groups and lenses that name it, in the order named.
  struct Named {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::pair<size_t, size_t>> uses;  // group, lens
  };
  std::vector<Named> clips;
  const size_t lenses = static_cast<size_t>(std::max(param.input.lensCount, 0));
  for (size_t g = 0; g < param.input.groups.size(); ++g) {
    const auto& group = param.input.groups[g];
    if (!group) continue;
    for (size_t lens = 0; lens < std::min(group->files.size(), lenses); ++lens) {
      Named clip;
      clip.path = group->files[lens];
      struct stat info;
      if (stat(clip.path.c_str(), &info) == 0) {
        clip.device = info.st_dev;
        clip.inode = info.st_ino;
      }
      auto named = std::find_if(clips.begin(), clips.end(), [&](const Named& c) {
        return c.inode != 0 ? c.device == clip.device && c.inode == clip.inode : c.path == clip.path;
      });
      if (named == clips.end()) named = clips.insert(clips.end(), clip);
      named->uses.push_back({g, lens});
    }
  }
  // Clips at fault alike (the same kind of end, whatever its byte counts)
  // are one fault: one ERROR names them all.
  struct Fault {
    std::string kind;  // `why` without its numbers, and whether cut
    std::string why;   // the first clip's
    bool cut = false;
    std::vector<std::string> clips;  // each named with its groups and lenses
  };
  std::vector<Fault> faults;
  for (const Named& clip : clips) {
    const std::string& path = clip.path;
    const auto& uses = clip.uses;
    const clip_facts::DataEnd end = clip_facts::dataEnd(path);
    if (end.why.empty()) continue;
    const bool oneLens =
        std::all_of(uses.begin(), uses.end(), [&](const auto& use) { return use.second == uses[0].second; });
    std::string where;
    for (size_t i = 0; i < uses.size(); ++i) {
      where += i == 0 ? "" : i + 1 == uses.size() ? " and " : ", ";
      where += oneLens ? std::to_string(uses[i].first)
                       : "lens " + std::to_string(uses[i].second) + " of video group " + std::to_string(uses[i].first);
    }
    const std::string named = oneLens ? "lens " + std::to_string(uses[0].second) + " clip " + path + " (video group" +
                                            (uses.size() > 1 ? "s " : " ") + where + ")"
                                      : "clip " + path + " (" + where + ")";
    std::string kind = (end.cut ? "cut:" : "index:") + end.why;
    for (char& c : kind) {
      if (c >= '0' && c <= '9') c = '#';
    }
    auto same = std::find_if(faults.begin(), faults.end(), [&](const Fault& f) { return f.kind == kind; });
    if (same == faults.end()) same = faults.insert(faults.end(), Fault{kind, end.why, end.cut, {}});
    same->clips.push_back(named);
  }
  for (const Fault& fault : faults) {
    const size_t count = fault.clips.size();
    if (count == 1) {
      LLOG(ERROR) << fault.clips[0]
                  << (fault.cut ? " is cut short: " + fault.why
                                : " names data past its end: " + fault.why +
                                      ", while its own structure is whole: its index is damaged");
      continue;
    }
    std::string named;
    for (size_t i = 0; i < count && i < 3; ++i) named += (i ? ", " : "") + fault.clips[i];
    if (count > 3) named += " and " + std::to_string(count - 3) + " more";
    LLOG(ERROR) << count
                << (fault.cut ? " clips are cut short alike: "
                              : " clips name data past their end alike, while their own structure is whole (their "
                                "index is damaged): ")
                << named << "; the first: " << fault.why;
  }
  return faults.empty();
}

bool movingPictures(const StitchParam& param) {
  bool ok = true;
  const size_t lenses = static_cast<size_t>(std::max(param.input.lensCount, 0));
  for (const auto& group : param.input.groups) {
    if (!group) continue;
    const std::vector<std::string> clips(group->files.begin(),
                                         group->files.begin() + std::min(group->files.size(), lenses));
    if (!checkLensClips(clips)) ok = false;
  }
  return ok;
}

bool clipsMatch(const StitchParam& param) {
  bool ok = true;
  double firstRate = 0;
  for (size_t g = 0; g < param.input.groups.size(); ++g) {
    const auto* group = dynamic_cast<const VideoFileGroup*>(param.input.groups[g].get());
    if (!group) continue;
    std::vector<clip_facts::Clip> clips = clip_facts::readGroup(*group, param.input.lensCount);
    // A clip of irregular times is judged by the average of all its
    // pictures, as the user reads it, not of its first ones (frames 20 and
    // 46 ms apart in turn average 30.3 over their first 45, 30.5 over 60).
    for (clip_facts::Clip& clip : clips) clip_facts::averageRate(clip);
    const std::pair<int, int> size = mostCommon<std::pair<int, int>>(clips, sizeOf);
    // A clip of irregular times does not set the group's rate while a steady one can.
    const double rate = mostCommon<double>(steadyClips(clips), [](const clip_facts::Clip& c) { return c.fps; });
    bool matched = true;
    for (size_t lens = 0; lens < clips.size(); ++lens) {
      const clip_facts::Clip& clip = clips[lens];
      if (!clip.read) continue;
      if (sizeOf(clip) != size) {
        LLOG(ERROR) << "video group " << g << ": lens " << lens << " clip " << clip.path << " is " << clip.width
                    << "x" << clip.height << ", the group's other clips are " << size.first << "x" << size.second
                    << ": the lenses of a group must be of one size";
        matched = false;
      }
      if (clip.fps > 0 && rate > 0 && !sameRate(clip, rate)) {
        LLOG(ERROR) << "video group " << g << ": lens " << lens << " clip " << clip.path << " runs at " << clip.fps
                    << (clip.rate.variable ? " fps on average (its frames come at irregular times)" : " fps")
                    << ", the group's other clips at " << rate << " fps: its frames cannot be matched to theirs";
        matched = false;
      }
    }
    if (!matched) {
      ok = false;
      continue;
    }
    // Matroska and FLV state no count of their pictures, nor their length
    // apart from the sound's: counted here, so they are judged as MP4s are.
    std::vector<clip_facts::Clip> counted = clips;
    for (clip_facts::Clip& clip : counted) clip_facts::countPictures(clip);
    // The clock the stitcher times the group's video by (vlq::GroupFrameRate,
    // as the probe finds it): each lens's times are judged against it, the
    // same way in every container.
    std::vector<vlq::ClipRate> rates;
    for (const clip_facts::Clip& clip : counted) rates.push_back(clip.read ? clip.rate : vlq::ClipRate());
    const AVRational clockRate = vlq::GroupFrameRate(rates, 0);
    const double clockFps = clockRate.num > 0 && clockRate.den > 0 ? av_q2d(clockRate) : rate;
    // Where each lens's pictures lie on that clock, as the stitcher places them.
    const double placeFps = rate > 0 ? rate : 30;
    const std::vector<video_probe::LensPlace> places = clip_facts::placeClips(counted, placeFps);
    // A camera that dropped frames keeps the others' times, frames of
    // irregular times keep their own, and a clock off its rate keeps its
    // pace: the sync takes each lens's picture nearest in time, so the clip
    // stitches, but the user hears of it, once.
    for (size_t lens = 0; lens < counted.size(); ++lens) {
      clip_facts::Clip& clip = counted[lens];
      if (!clip.read) continue;
      clip_facts::pictureTimes(clip);
      // How far its first picture lies after the clock's time for it.
      const double firstOffset = places[lens].first - static_cast<double>(places[lens].frames) / placeFps;
      const video_probe::LensTimes times = video_probe::lensTimes(clip.times, clockFps, firstOffset);
      std::ostringstream drift;
      // Told when the line its times follow drifts (its jitter does not),
      // with where its last picture itself lies.
      if (std::fabs(times.drift) > video_probe::kToldDrift) {
        const double lead = times.lastOffset;
        drift << shownFrames(std::fabs(lead)) << (std::fabs(lead) < 1.5 ? " frame " : " frames ")
              << (lead < 0 ? "ahead of" : "behind") << " the group's clock (" << clockFps
              << " fps) by its last picture";
      }
      if (clip.rate.variable && clip.fps > 0) {
        LLOG(WARNING) << "video group " << g << ": lens " << lens << " clip " << clip.path
                      << " has a variable frame rate, " << clip.fps
                      << " fps on average: it is compared with the other lenses by that average, and its frames "
                         "are matched to theirs by time"
                      << (drift.str().empty() ? "" : ", its times running " + drift.str());
        continue;
      }
      if (!drift.str().empty()) {
        LLOG(WARNING) << "video group " << g << ": lens " << lens << " clip " << clip.path << " runs at "
                      << shownRate(times.pace) << " fps by its pictures' times, " << drift.str()
                      << ": each frame of the video takes its picture nearest in time";
        continue;
      }
      if (!times.wholeSteps || times.slots <= times.pictures) continue;
      LLOG(WARNING) << "video group " << g << ": lens " << lens << " clip " << clip.path << " lacks "
                    << times.slots - times.pictures << " of its " << times.slots << " frames at " << clockFps
                    << " fps (it holds " << times.pictures << " in " << shownSeconds(clip.pictureEnd)
                    << " s): its frames are matched to the other lenses' by time, its nearest frame standing "
                       "in for each one it lacks";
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
    // Times as the containers give them: a lens that starts late keeps the
    // others' clock, and its sector would be out of step if counted from its
    // own first picture. Each lens's start in whole frames of the group's
    // clock (video_probe::placeLenses).
    std::vector<double> firsts, starts;
    for (size_t lens = 0; lens < counted.size(); ++lens) {
      if (!counted[lens].read) continue;
      firsts.push_back(counted[lens].first);
      starts.push_back(static_cast<double>(places[lens].frames) / placeFps);
    }
    if (firsts.empty()) continue;
    const double earliest = *std::min_element(firsts.begin(), firsts.end());
    const double frame = rate > 0 ? 1.0 / rate : 1.0 / 30;
    // A lens that ends early ends the group's video there: the others'
    // later frames have nothing to be stitched with.
    size_t shortLens = counted.size();
    double shortEnd = -1, longest = -1;
    for (size_t lens = 0; lens < counted.size(); ++lens) {
      const clip_facts::Clip& clip = counted[lens];
      if (!clip.read || clip.pictureEnd < 0) continue;
      // On the group's clock, as the stitcher times it. What is less than a
      // frame (Matroska and FLV move pictures by the sound's priming, ~21 ms
      // for AAC) is no length: the group lasts as its pictures do.
      const double end = places[lens].first + clip.pictureEnd;
      if (shortLens == counted.size() || end < shortEnd) {
        shortLens = lens;
        shortEnd = end;
      }
      longest = std::max(longest, end);
    }
    const video_probe::LateStart late = video_probe::lateStart(starts, placeFps);
    double begins = group->start;
    if (late.frames > 0) {
      size_t lateLens = 0;
      for (size_t lens = 0, read = 0; lens < counted.size(); ++lens) {
        if (counted[lens].read && read++ == late.lens) lateLens = lens;
      }
      const clip_facts::Clip& clip = counted[lateLens];
      // Where the late lens begins on the clips' clocks, as they say it.
      const double after = clip.first - earliest;
      if (shortLens < counted.size() && late.after >= shortEnd - 0.0005) {
        LLOG(ERROR) << "video group " << g << ": lens " << lateLens << " clip " << clip.path
                    << " begins at " << shownSeconds(clip.first) << " s, after lens " << shortLens << " clip "
                    << counted[shortLens].path << " ends (" << shownSeconds(earliest + shortEnd)
                    << " s): the lenses share no time to stitch";
        ok = false;
        continue;
      }
      std::ostringstream what;
      what << "video group " << g << ": ";
      if (late.late.size() <= 1) {
        what << "lens " << lateLens << " clip " << clip.path << " begins " << late.frames
             << (late.frames == 1 ? " frame" : " frames") << " after the other lenses (its first picture at "
             << shownSeconds(clip.first) << " s, the earliest lens's at " << shownSeconds(earliest) << " s): ";
      } else {
        // Every late lens, each with its own lateness, in one WARNING.
        std::ostringstream firstsShown;
        for (size_t i = 0; i < late.late.size(); ++i) {
          size_t lens = 0;
          for (size_t l = 0, read = 0; l < counted.size(); ++l) {
            if (counted[l].read && read++ == late.late[i].first) lens = l;
          }
          const int64_t frames = late.late[i].second;
          const char* joint = i == 0 ? "" : i + 1 == late.late.size() ? " and " : ", ";
          what << joint << "lens " << lens << " clip " << counted[lens].path << (i == 0 ? " begins " : " ") << frames
               << (frames == 1 ? " frame" : " frames");
          firstsShown << joint << shownSeconds(counted[lens].first) << " s";
        }
        what << " after the earliest lens (their first pictures at " << firstsShown.str()
             << ", the earliest lens's at " << shownSeconds(earliest) << " s): ";
      }
      if (group->start < late.keepFrom) {
        // The trim's frames before it have nothing to be stitched with.
        const int64_t trimmed =
            std::max<int64_t>(0, static_cast<int64_t>(std::ceil((group->start - 0.0015) * rate)));
        const int64_t left = std::max<int64_t>(1, late.frames - trimmed);
        begins = late.after;
        what << "the video of the group starts where every lens has begun, at " << shownSeconds(after)
             << " s of the clips; ";
        if (late.late.size() > 1) {
          what << "the earlier lenses' frames before it are left out";
        } else {
          what << "the other lenses' " << (left == 1 ? "frame" : std::to_string(left) + " frames") << " before it "
               << (left == 1 ? "is" : "are") << " left out";
        }
        what << ", and the sound starts with the pictures";
      } else if (late.late.size() > 1) {
        what << "the trim starts after they have begun, and their frames are matched to the other lenses' by time";
      } else {
        what << "the trim starts after it has begun, and its frames are matched to the other lenses' by time";
      }
      LLOG(WARNING) << what.str();
    }
    if (shortLens == counted.size()) continue;
    const double wanted = group->end > 0 ? std::min<double>(group->end, longest) : longest;
    // Over a frame and a half short: more than the rounding of one length.
    if (shortEnd < wanted - 1.5 * frame) {
      LLOG(WARNING) << "video group " << g << ": lens " << shortLens << " clip " << counted[shortLens].path
                    << " lasts " << shownSeconds(counted[shortLens].pictureEnd) << " s, the longest "
                    << shownSeconds(longest) << " s: the video of the group holds only "
                    << shownSeconds(std::max(0.0, shortEnd - begins)) << " s, up to " << shownSeconds(shortEnd)
                    << " s of the clips, where this lens ends";
    }
  }
  return ok;
}

void noteVideoStreams(const StitchParam& param) {
  vlq::InitFFmpeg();
  // Clips of one layout are named together, in the order named.
  std::vector<std::pair<std::string, std::vector<std::string>>> layouts;
  std::set<std::string> seen;
  const size_t lenses = static_cast<size_t>(std::max(param.input.lensCount, 0));
  for (const auto& group : param.input.groups) {
    if (!group) continue;
    for (size_t lens = 0; lens < std::min(group->files.size(), lenses); ++lens) {
      const std::string& path = group->files[lens];
      if (!seen.insert(path).second) continue;
      struct stat info;
      AVFormatContext* opened = nullptr;
      if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
          avformat_open_input(&opened, path.c_str(), nullptr, nullptr) != 0) {
        continue;
      }
      const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(
          opened, [](AVFormatContext* f) { avformat_close_input(&f); });
      avformat_find_stream_info(opened, nullptr);
      const std::vector<int> streams = vlq::VideoStreams(*opened);
      const int read = vlq::BestVideoStream(*opened);
      if (streams.size() < 2 || read < 0) continue;
      const auto size = [&](int index) {
        const AVCodecParameters* codec = opened->streams[index]->codecpar;
        return std::to_string(codec->width) + "x" + std::to_string(codec->height);
      };
      std::string layout = "stream " + std::to_string(read) + " (" + size(read) +
                           ") is stitched, the one players show, and ";
      std::string others;
      for (int index : streams) {
        if (index == read) continue;
        others += (others.empty() ? "" : ", ") + std::to_string(index) + " (" + size(index) + ")";
      }
      layout += (streams.size() > 2 ? "streams " : "stream ") + others + " left out";
      auto same = std::find_if(layouts.begin(), layouts.end(), [&](const auto& l) { return l.first == layout; });
      if (same == layouts.end()) same = layouts.insert(layouts.end(), {layout, {}});
      same->second.push_back(path);
    }
  }
  if (layouts.empty()) return;
  std::ostringstream what;
  what << "video clips holding several video streams:";
  for (size_t i = 0; i < layouts.size(); ++i) {
    const auto& clips = layouts[i].second;
    what << (i ? "; " : " ");
    for (size_t k = 0; k < clips.size() && k < 3; ++k) what << (k ? ", " : "") << clips[k];
    if (clips.size() > 3) what << " and " << clips.size() - 3 << " more";
    what << ": " << layouts[i].first;
  }
  LLOG(WARNING) << what.str();
}

}  // namespace video_clips
