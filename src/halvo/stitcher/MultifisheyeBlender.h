#pragma once
// The interface through which stitchers and video filters turn one frame set
// into one equirectangular panorama. Each back-end wraps one blending engine.

#include <memory>
#include <opencv2/core.hpp>

#include "model/FisheyeOrigin.h"
#include "model/StitchParam.h"

struct AVFrame;
namespace vlq {
struct MediaContext;
}

class MultifisheyeBlender {
 public:
  explicit MultifisheyeBlender(StitchParam const& param) : param(param) {}
  // True when the back-end is ready; false: the caller gives it up.
  virtual bool init() = 0;
  virtual ~MultifisheyeBlender() = default;
  // Keeps the set as the input of the next blend.
  virtual void setOrigin(std::shared_ptr<FisheyeOrigin<cv::Mat>> origin) = 0;
  virtual void setOrigin(std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>> origin) = 0;
  // Blends the kept set into the panorama (created when empty).
  virtual void blend(cv::Mat& pano) {}
  // Blends into a frame in the output frame's pixel format, which may replace it.
  virtual void blend(std::shared_ptr<AVFrame>& frame, vlq::MediaContext* context) {}
  // A 3 x 3 rotation of the panorama; in force until the next call.
  virtual void setRotation(cv::Mat& rotation) = 0;

  // The back-end's own copy of the job's parameters.
  StitchParam param;
};
