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
};
