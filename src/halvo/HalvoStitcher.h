#pragma once
#include <cstdint>

class StitchParam;

// The interface every stitcher implements: prepare from the parameters, then run.
class HalvoStitcher {
 public:
  virtual ~HalvoStitcher() = default;
  // False means the stitcher cannot run.
  virtual bool initWithParam(StitchParam const& param) = 0;
  // 0 for success and for a cancelled job, a negative value for a failure.
  virtual int32_t stitch() = 0;
  // True when the last stitch ended because the job was cancelled, so that a
  // 0 from stitch can be told apart from a finished job.
  virtual bool cancelled() const { return false; }
};
