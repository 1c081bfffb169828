#include "stitcher/VideoMerger.h"

#include "llog.h"

// Not built yet: refuses to prepare, so the driver ends the job with -1 and
// keeps the group files.
int32_t VideoMerger::Prepare(const std::vector<std::string>&, StitchParam const&) {
  LLOG(ERROR) << "video merging is not available in this build: VideoMerger is not implemented yet";
  return -1;
}

int32_t VideoMerger::Merge() { return -1; }
