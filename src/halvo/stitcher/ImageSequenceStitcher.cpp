#include "stitcher/ImageSequenceStitcher.h"

#include "llog.h"

// Not built yet: refuses every job so that the driver ends it with -2.
bool ImageSequenceStitcher::initWithParam(StitchParam const&) {
  LLOG(ERROR) << "image-sequence stitching is not available in this build: ImageSequenceStitcher is not implemented yet";
  return false;
}

int32_t ImageSequenceStitcher::stitch() { return -1; }
