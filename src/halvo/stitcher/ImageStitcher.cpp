#include "stitcher/ImageStitcher.h"

#include "llog.h"

// Not built yet: refuses every job so that the driver ends it with -2.
bool ImageStitcher::initWithParam(StitchParam const&) {
  LLOG(ERROR) << "still-image stitching is not available in this build: ImageStitcher is not implemented yet";
  return false;
}

int32_t ImageStitcher::stitch() { return -1; }
