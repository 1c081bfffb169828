#pragma once
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "HalvoStitcher.h"

class MultifisheyeBlender;
class StitchParam;
namespace vlq {
namespace dng {
struct Negative;
}
}  // namespace vlq

// Turns one set of fisheye photos (one per lens, camera order) into one
// equirectangular panorama file with GPano metadata, or one set of raw (DNG)
// photos into a DNG panorama that keeps the last photo's negative.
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
  // Raw input: every lens's photo and the output. The mosaics are kept for
  // `stitch`.
  bool checkRawInputAndOutput(StitchParam& param);
  // Reads one mosaic per file, all of lens 0's size and colour pattern; one
  // ERROR per bad file. Keeps the mosaics and the last photo's negative.
  bool readRawPhotos(const std::vector<std::string>& files);
  bool checkOutputIsNoInput(const StitchParam& param) const;
  bool initBlender(StitchParam& param);
  int32_t blendAndWrite();
  int32_t blendAndWriteRaw();

  std::unique_ptr<MultifisheyeBlender> blender;
  std::vector<cv::Mat> photos;
  // The negative of the last raw photo read; the panorama is written with it.
  std::unique_ptr<vlq::dng::Negative> negative;
};
