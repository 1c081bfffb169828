#pragma once
#include <memory>

#include "stitcher/MultifisheyeBlender.h"

namespace vlq {
class SeamlessBlender;
class Scaler;
}

// Seamless, flow-corrected blending on the CPU through vlq::SeamlessBlender:
// 8-bit BGR images, or for raw input one CV_16UC1 Bayer mosaic per lens into
// a CV_16UC1 mosaic panorama.
class CpuSeamlessBlender : public MultifisheyeBlender {
 public:
  // `frames`: consecutive video frames (the flow starts from the previous
  // frame's) rather than independent images.
  CpuSeamlessBlender(StitchParam& param, bool frames);
  ~CpuSeamlessBlender() override;

  // Raw input: the first group's width and height must already hold the
  // mosaics' size; an odd output width or eye height is refused.
  bool init() override;
  void setOrigin(std::shared_ptr<FisheyeOrigin<cv::Mat>> origin) override;
  void setOrigin(std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>> origin) override;
  // Leaves `pano` empty when the blend fails (wrong image count or size
  // included), so callers cannot mistake a blank image for a result.
  void blend(cv::Mat& pano) override;
  void blend(std::shared_ptr<AVFrame>& frame, vlq::MediaContext* context) override;
  void setRotation(cv::Mat& rotation) override;

 private:
  std::shared_ptr<FisheyeOrigin<cv::Mat>> origin;
  bool videoFrames;
  bool startFlag = true;
  std::unique_ptr<vlq::SeamlessBlender> blender;
  // Built from the first frames they see and kept for the stream.
  std::shared_ptr<vlq::Scaler> inScaler;   // decoded frames -> BGR24
  std::shared_ptr<vlq::Scaler> outScaler;  // BGR24 panorama -> the output frame's format
};
