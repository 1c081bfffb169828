#pragma once
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "HalvoStitcher.h"

class MultifisheyeBlender;
class StitchParam;

// Turns one set of fisheye photos (one per lens, camera order) into one
// equirectangular panorama file with GPano metadata.
class ImageStitcher : public HalvoStitcher {
 public:
  ImageStitcher();
  ~ImageStitcher() override;

  bool initWithParam(StitchParam const& param) override;
  int32_t stitch() override;

 private:
  // Everything that can be found wrong without blending: every photo and the
  // output, one ERROR per problem. Decoded photos are kept for `stitch`.
  bool checkInputsAndOutput(StitchParam& param);
  bool initBlender(StitchParam& param);
  int32_t blendAndWrite();

  std::unique_ptr<MultifisheyeBlender> blender;
  std::vector<cv::Mat> photos;
};
