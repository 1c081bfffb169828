#pragma once
#include "HalvoStitcher.h"

// Stitches one shot of still images (image and raw input).
class ImageStitcher : public HalvoStitcher {
 public:
  bool initWithParam(StitchParam const& param) override;
  int32_t stitch() override;
};
