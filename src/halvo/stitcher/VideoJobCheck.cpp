#include "stitcher/VideoJobCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "llog.h"
#include "model/StitchParam.h"
#include "model/VideoGroupCheck.h"
#include "model/VideoLensCheck.h"
#include "utils/InputPath.h"
#include "utils/MediaTypeDetector.h"
#include "utils/OutputCheck.h"
#include "utils/PartialFile.h"

namespace {

// Why `path` cannot be opened as a lens clip at all, or "" when it can.
std::string fileProblem(const std::string& path) {
  struct stat info;
  // Only regular files: a FIFO would block the demuxer.
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  return "";
}

// False only when FFmpeg knows that the container cannot hold the codec
// (WebM: VP8, VP9 and AV1 only); the muxer would refuse it once the first
// group's frames are ready. A container that does not say is tried.
bool containerTakes(const AVOutputFormat& format, int32_t codec) {
  const AVCodecID id = codec == OutputParam::kCodecHevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  // The compliance the mux sink writes with.
  return avformat_query_codec(&format, id, FF_COMPLIANCE_UNOFFICIAL) != 0;
}

}  // namespace

bool VideoJobCheck::run(const StitchParam& param) {
  bool ok = true;
  const std::string& dst = param.output.dst;
  // Every group's file is kept until the join, beside the one being written,
  // each registered for removal on a signal.
  const size_t groupLimit = PartialFile::kMaxRegistered - 1;
  if (param.input.groups.size() > groupLimit) {
    LLOG(ERROR) << "the job has " << param.input.groups.size() << " video groups; at most " << groupLimit
                << " can be joined into " << dst;
    return false;
  }
  std::string error;
  if (!OutputCheck::place(dst, error)) {
    LLOG(ERROR) << error << ": " << dst;
    ok = false;
  } else if (const AVOutputFormat* format = av_guess_format(nullptr, dst.c_str(), nullptr); format == nullptr) {
    LLOG(ERROR) << "no container format for the name of the output " << dst;
    ok = false;
  } else if (!containerTakes(*format, param.output.codec)) {
    LLOG(ERROR) << "the " << format->name << " container of the output " << dst << " cannot hold "
                << (param.output.codec == OutputParam::kCodecHevc ? "h265" : "h264")
                << " video (the video element's codec)";
    ok = false;
  }
  // Clips whose names are not a video's, said once for the job below.
  std::vector<std::string> misnamed;
  for (size_t g = 0; g < param.input.groups.size(); ++g) {
    const auto* group = dynamic_cast<const VideoFileGroup*>(param.input.groups[g].get());
    if (group == nullptr) {
      LLOG(ERROR) << "video group " << g << " is not a group of video files";
      ok = false;
      continue;
    }
    // Files beyond the lens count are not read.
    const size_t used = std::min(group->files.size(), static_cast<size_t>(std::max(param.input.lensCount, 0)));
    const std::vector<std::string> files(group->files.begin(), group->files.begin() + used);
    std::vector<std::string> clips;
    bool notVideo = false;
    for (const std::string& file : files) {
      const std::string problem = fileProblem(file);
      if (!problem.empty()) {
        LLOG(ERROR) << "video group " << g << ": " << problem << ": " << file << input_path::whereMissing(file);
        ok = false;
        continue;
      }
      if (OutputCheck::sameFile(dst, file)) {
        LLOG(ERROR) << "the output " << dst << " is the input clip " << file << "; it would be overwritten";
        ok = false;
      }
      if (MediaTypeDetector::detectFileContents(file) != MediaTypeDetector::kVideo) {
        notVideo = true;
        misnamed.push_back(file);
      }
      clips.push_back(file);
    }
    if (notVideo) ok = false;
    // Each clip then says why it cannot feed the frame synchronisation (a lens
    // that never delivers a frame would hold it forever).
    if (clips.size() == files.size() && !video_probe::checkLensClips(clips)) ok = false;
  }
  if (!misnamed.empty()) {
    // The host's line, once per job; then which clip and what would do.
    LLOG(ERROR) << "init videostitcher failed.Some of the input are not video";
    MediaTypeDetector::namesAreOfKind(misnamed, MediaTypeDetector::kVideo);
  }
  // Sizes and rates are compared once every clip is known to be a video.
  if (ok && !video_groups::clipsMatch(param)) ok = false;
  if (ok && !video_groups::trimStartsReachPictures(param)) ok = false;
  return ok;
}
