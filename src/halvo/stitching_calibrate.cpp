#include "llog.h"
#include "model/StitchParam.h"
#include "stitching.h"

// The lens calibration is not built yet: blend.calibration stays set, so the
// job ends with -1 instead of stitching without offsets.
void Stitching::calibrate(StitchParam&) {
  LLOG(ERROR) << "lens calibration is not available in this build yet";
}
