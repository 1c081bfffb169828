#include "llog.h"
#include "model/StitchParam.h"
#include "model/VideoProbeRules.h"

namespace {

// Reads the video stream facts of one file; false when it has no video stream.
bool probeFile(const std::string& path, video_probe::StreamFacts&) {
  // Needs the FFmpeg demuxer of the media library, which this build lacks.
  LLOG(ERROR) << "video probe not available in this build: no demuxer,file:" << path;
  return false;
}

}  // namespace

void StitchParam::detectVideoInfo() {
  if (input.type != InputParam::kVideo || input.groups.empty() ||
      !dynamic_cast<VideoFileGroup*>(input.groups.front().get())) {
    LLOG(ERROR) << "no video group";
    return;
  }
  // Every group is probed from its own first file, so later groups get their
  // own trim end and frame rate too.
  for (size_t i = 0; i < input.groups.size(); ++i) {
    auto* group = dynamic_cast<VideoFileGroup*>(input.groups[i].get());
    if (!group) continue;
    // A lens count below 1 lets an empty group through the reader.
    if (group->files.empty()) {
      LLOG(ERROR) << "video group " << i << " has no files";
      continue;
    }
    video_probe::StreamFacts facts;
    if (!probeFile(group->files.front(), facts)) continue;
    video_probe::applyToGroup(*group, facts, group->files.front());
    if (i == 0) video_probe::applyToJob(*this, facts, group->fps);
  }
}
