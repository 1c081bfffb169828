#pragma once
// The one class through which the rest of the system uses template blending
// (fixed weights, no optical flow). It builds the implementation for a blender
// type, one for a mono or single-eye panorama and two for a stereo one, and
// stacks the two eyes of a stereo panorama top and bottom in one output.

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "SeamlessBlender/BlenderTypes.h"
#include "SeamlessBlender/TemplateBlenderBase.h"

namespace vlq {

class TemplateBlender {
 public:
  TemplateBlender(BLENDERTYPE blenderType, PANOTYPE panoType);
  ~TemplateBlender();

  // Builds the implementation(s) for the two types, replacing earlier ones.
  // Blender types other than CPU and OpenCL build nothing.
  void create(BLENDERTYPE blenderType, PANOTYPE panoType);
  // The output size is one eye's. Both eyes of a stereo panorama use the first
  // offset string when the second is empty. False when an implementation
  // refuses its init.
  bool init(const std::string& offsetString, const std::vector<int>& inWidths,
            const std::vector<int>& inHeights, int outWidth, int outHeight,
            const std::string& secondOffsetString = std::string());
  // 3 x 3 single-precision rotation, the same for both eyes; empty: none.
  void setRotation(cv::InputArray rotation);
  // Replaces the weights of both eyes: single-channel float masks, one per lens.
  void setAlpha(cv::InputArray masks);
  // Takes effect at the next init.
  void setBlendAngle(float degrees);
  // Leaves an output of the right size and kind alone; otherwise replaces it
  // by a zero 8-bit 3-channel image (a Mat, or a UMat for OpenCL). Nothing for
  // blender types without an implementation.
  void createOutImage(cv::InputOutputArray output, int width, int height);
  // One image per lens, in lens order, of the sizes given to init. Blender or
  // panorama types without an implementation leave the output untouched and
  // return true.
  bool blendImage(cv::InputArray images, cv::InputOutputArray output);

  // The same probes as SeamlessBlender's.
  static bool isOpenclAvailable();
  static bool isCudaAvailable();

  TemplateBlender(const TemplateBlender&) = delete;
  TemplateBlender& operator=(const TemplateBlender&) = delete;

 protected:
  // First and second implementation; the second exists only for stereo.
  std::unique_ptr<TemplateBlenderBase> impl[2];

 private:
  bool blendStereo(cv::InputArray images, cv::InputOutputArray output);

  PANOTYPE panoType = PANO_MONO;
  BLENDERTYPE blenderType = BLENDER_CPU;
  int outWidth = 1920, outHeight = 960;
};

}  // namespace vlq
