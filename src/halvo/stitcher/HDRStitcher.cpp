#include "stitcher/HDRStitcher.h"

#include "llog.h"

// Not built yet: refuses every job so that the driver ends it with -2.
bool HDRStitcher::initWithParam(StitchParam const&) {
  LLOG(ERROR) << "HDR stitching is not available in this build: HDRStitcher is not implemented yet";
  return false;
}

int32_t HDRStitcher::stitch() { return -1; }
