#include "stitcher/VideoStitcher.h"

#include "llog.h"

// Not built yet: refuses every job so that the driver ends it with -2.
bool VideoStitcher::initWithParam(StitchParam const&) {
  LLOG(ERROR) << "video stitching is not available in this build: VideoStitcher (media pipeline) is not implemented yet";
  return false;
}

int32_t VideoStitcher::stitch() { return -1; }
