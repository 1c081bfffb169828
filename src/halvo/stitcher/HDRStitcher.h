#pragma once
#include "HalvoStitcher.h"

// Stitches exposure brackets, fused per lens before blending.
class HDRStitcher : public HalvoStitcher {
 public:
  bool initWithParam(StitchParam const& param) override;
  int32_t stitch() override;
};
