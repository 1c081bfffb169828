#include "stitcher/VideoJobCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_toolbox/demuxer.h"
#include "llog.h"
#include "model/StitchParam.h"
#include "utils/MediaTypeDetector.h"
#include "utils/OutputCheck.h"

namespace {

const char* const kNotVideo = "not a video file";

// Why `path` cannot be a lens clip, or "" when it can.
std::string clipProblem(const std::string& path) {
  struct stat info;
  // Only regular files: a FIFO would block the demuxer.
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (MediaTypeDetector::detectFileContents(path) != MediaTypeDetector::kVideo) return kNotVideo;
  vlq::Demuxer demuxer(path);
  demuxer.Open(nullptr);
  if (demuxer.video_stream() == nullptr) return "no video stream";
  return "";
}

}  // namespace

bool VideoJobCheck::run(const StitchParam& param) {
  bool ok = true;
  const std::string& dst = param.output.dst;
  std::string error;
  if (!OutputCheck::place(dst, error)) {
    LLOG(ERROR) << error << ": " << dst;
    ok = false;
  } else if (av_guess_format(nullptr, dst.c_str(), nullptr) == nullptr) {
    LLOG(ERROR) << "no container format for the name of the output " << dst;
    ok = false;
  }
  for (size_t g = 0; g < param.input.groups.size(); ++g) {
    const auto* group = dynamic_cast<const VideoFileGroup*>(param.input.groups[g].get());
    if (group == nullptr) {
      LLOG(ERROR) << "video group " << g << " is not a group of video files";
      ok = false;
      continue;
    }
    for (const std::string& file : group->files) {
      const std::string problem = clipProblem(file);
      if (!problem.empty()) {
        if (problem == kNotVideo) LLOG(ERROR) << "init videostitcher failed.Some of the input are not video";
        LLOG(ERROR) << "video group " << g << ": " << problem << ": " << file;
        ok = false;
      } else if (OutputCheck::sameFile(dst, file)) {
        LLOG(ERROR) << "the output " << dst << " is the input clip " << file << "; it would be overwritten";
        ok = false;
      }
    }
  }
  return ok;
}
