#pragma once
#include <memory>

#include "HalvoStitcher.h"

class MultifisheyeBlender;

// Turns one set of fisheye photos (one per lens, camera order) into one
// equirectangular panorama file with GPano metadata.
class ImageStitcher : public HalvoStitcher {
 public:
  ImageStitcher();
  ~ImageStitcher() override;

  bool initWithParam(StitchParam const& param) override;
  int32_t stitch() override;

 private:
  std::unique_ptr<MultifisheyeBlender> blender;
};
