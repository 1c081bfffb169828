#pragma once
#include "stitcher/MultifisheyeBlender.h"

// The OpenCL back-end. Not available in this build: init reports it and fails,
// so a job that is routed here ends with a clear error instead of a blank panorama.
class OpenCLBlender : public MultifisheyeBlender {
 public:
  OpenCLBlender(StitchParam& param, bool frames) : MultifisheyeBlender(param) {}
  bool init() override;
  void setOrigin(std::shared_ptr<FisheyeOrigin<cv::Mat>>) override {}
  void setOrigin(std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>>) override {}
  void setRotation(cv::Mat&) override {}
};
