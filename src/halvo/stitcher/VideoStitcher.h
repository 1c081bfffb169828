#pragma once
#include "HalvoStitcher.h"

// Stitches one video group per initWithParam/stitch round.
class VideoStitcher : public HalvoStitcher {
 public:
  bool initWithParam(StitchParam const& param) override;
  int32_t stitch() override;
};
