#pragma once
#include <memory>

#include "stitcher/MultifisheyeBlender.h"

class IOpenclBlender;

// Blending on an OpenCL device: the images stay in device memory (cv::UMat)
// from the frame conversion to the panorama. Optical flow on drives the
// seamless engine, off the template engine.
class OpenCLBlender : public MultifisheyeBlender {
 public:
  // `frames`: consecutive video frames (the flow starts from the previous
  // frame's) rather than independent images.
  OpenCLBlender(StitchParam& param, bool frames);
  ~OpenCLBlender() override;

  // False (after an ERROR) when OpenCL, the source, the offsets or the engine
  // cannot make the job's panorama.
  bool init() override;
  // Uploads the images into the back-end's own device set.
  void setOrigin(std::shared_ptr<FisheyeOrigin<cv::Mat>> origin) override;
  // Converts decoded frames to BGR device images; a set that cannot be
  // converted whole leaves no images, so the next blend fails.
  void setOrigin(std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>> origin) override;
  // Downloads the panorama; leaves `pano` empty when the blend fails.
  void blend(cv::Mat& pano) override;
  // Writes the panorama into the frame (in place for NV12 and planar 4:2:0,
  // else a new frame); empties the frame pointer when that fails.
  void blend(std::shared_ptr<AVFrame>& frame, vlq::MediaContext* context) override;
  void setRotation(cv::Mat& rotation) override;

  // The video path's device set, kept as given.
  virtual void setOrigin(std::shared_ptr<FisheyeOrigin<cv::UMat>> origin);
  // Leaves `pano` empty when the blend fails, so no blank panorama goes on.
  virtual void blend(cv::UMat& pano);

 private:
  std::shared_ptr<FisheyeOrigin<cv::UMat>> origin;
  bool videoFrames;
  bool startFlag = true;
  std::unique_ptr<IOpenclBlender> blender;
};
