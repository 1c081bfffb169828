#pragma once
#include "HalvoStitcher.h"

// Stitches time-lapse and burst sequences, one panorama per file group.
class ImageSequenceStitcher : public HalvoStitcher {
 public:
  bool initWithParam(StitchParam const& param) override;
  int32_t stitch() override;
};
