#pragma once
// OpenCL template blender for 8-bit colour images: fixed per-lens weights and
// no optical flow. init builds on the device the sphere direction map and, per
// lens, a lookup map and one weight image (own sector + left ramp + right
// ramp); a blend is one kernel launch over the output.
//
// The blend kernel binds six images, so init refuses any other lens count.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "SeamlessBlender/TemplateBlenderBase.h"

namespace vlq {

namespace opencl_kernel {
// The map-and-blend samplers and the kernel alphaBlend_template.
const std::string& templateBlendProgram();
}  // namespace opencl_kernel

class OpenclTemplateBlenderImpl : public TemplateBlenderBase {
 public:
  OpenclTemplateBlenderImpl();
  ~OpenclTemplateBlenderImpl() override;

  // A host matrix is copied; a device image is shared, so later writes into it
  // reach the next blend. Empty: no rotation. One that is not a finite 3 x 3
  // matrix switches the rotation off with an ERROR.
  void setRotation(cv::InputArray rotation) override;
  // False (ERROR) when the offset does not give six usable lenses, for
  // unusable sizes, or when a device step fails.
  bool init(const std::string& offsetString, const std::vector<int>& inWidths,
            const std::vector<int>& inHeights, int outWidth, int outHeight) override;
  // Replaces the weights of the first lenses by the masks (single-channel
  // float) resized to the map size. Refused (ERROR, weights unchanged) before
  // init, for other kinds or types, or more masks than lenses.
  void setAlpha(cv::InputArray masks) override;
  // Six 8-bit BGR images (UMat or Mat) of the init size. False (ERROR) before
  // init, for other images, an output rectangle that is not the top or lower
  // half of a stack, or an output too small for it.
  bool blendImage(cv::InputArray images, cv::InputOutputArray output) override;

  // Builds the direction map, the weights and the lens maps for `type`.
  bool getAlphaAndLineMap(PANOTYPE type);

 protected:
  // Runs alphaBlend_template over outW x outH pixels of the output from pixel
  // `offset`, then copies the pole rows. 0, or -1 when refused or failed.
  int ocl_alphaBlend(const std::vector<cv::UMat>& images, cv::UMat& output,
                     const cv::UMat& sphereMaps, const cv::UMat& sphereAlphas,
                     const cv::UMat& sphereMap, const cv::UMat& rotation, int mapW, int mapH,
                     int outW, int outH, int offset);

  cv::UMat rotationMat;
  cv::UMat sphereDirMap;
  cv::UMat alphaStack;
  cv::UMat mapStack;

 private:
  bool lensStep(int lens, PANOTYPE type);
  bool collectImages(cv::InputArray images, std::vector<cv::UMat>& lensImages) const;
  bool ready = false;  // a successful init built the fields
};

}  // namespace vlq
