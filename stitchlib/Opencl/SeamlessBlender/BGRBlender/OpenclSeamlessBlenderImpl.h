#pragma once
// OpenCL seamless blender for 8-bit colour images. init builds every map and
// weight on the device once (lens maps, seam weights, seam-strip maps at the
// base and the working size, band-to-strip maps); each blend warps the seam
// strips on the device, computes the flow of every seam on a CPU thread,
// moves the band lookups along the flows and runs one blend kernel.
//
// The blend kernel binds six images and the seam steps serve six seams, so
// init refuses any other lens count.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "SeamlessBlender/SeamlessBlenderBase.h"

namespace vlq {

class OpenclSeamlessBlenderImpl : public SeamlessBlenderBase {
 public:
  OpenclSeamlessBlenderImpl();
  ~OpenclSeamlessBlenderImpl() override;

  // A host matrix is copied; a device image is shared, so later writes into it
  // reach the next blend. Empty: no rotation. One that is not a finite 3 x 3
  // matrix switches the rotation off with an ERROR.
  void setRotation(cv::InputArray rotation) override;
  bool init(const std::string& offsetString, const std::vector<int>& inWidths,
            const std::vector<int>& inHeights, int outWidth, int outHeight) override;
  // Six continuous-or-not 8-bit BGR images (UMat or Mat) of the init sizes;
  // the output is a UMat. False (ERROR) before init, for other images, or when
  // a device step or a seam flow fails.
  bool blendImage(cv::InputArray images, cv::InputOutputArray output) override;
  bool blendFrame(cv::InputArray images, cv::InputOutputArray output) override;

  // Builds every field but the rotation for panorama type `type`; false when a
  // device step fails.
  bool getAlphaAndLineMap(PANOTYPE type);

  // One seam's flow in both directions; three-channel strips are turned into
  // four channels in place. The second form starts from the previous frame.
  static void getOpticalFlow(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR,
                             cv::Mat& flowRtoL);
  static void getOpticalFlow(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
                             cv::Mat& prevLeft, cv::Mat& prevRight, cv::Mat& prevFlowLtoR,
                             cv::Mat& prevFlowRtoL);

 protected:
  std::vector<cv::UMat> leftStripMaps, rightStripMaps;
  std::vector<cv::UMat> leftFlowStripMaps, rightFlowStripMaps;
  std::vector<cv::Mat> seamImagesL, seamImagesR;
  std::vector<cv::Mat> seamFlowsLtoR, seamFlowsRtoL;
  cv::UMat leftLine2SphereMap, rightLine2SphereMap;
  cv::UMat leftAlphaStack, rightAlphaStack;
  cv::UMat leftMapStack, rightMapStack;
  cv::UMat rotationMat;
  cv::UMat sphereDirMap;

 private:
  bool lensStep(int lens, PANOTYPE type);
  bool stripMaps(int lens, PANOTYPE type, const cv::UMat& leftLensMap,
                 const cv::UMat& rightLensMap, int stripWidth, int stripHeight, cv::UMat& left,
                 cv::UMat& right);
  bool collectImages(cv::InputArray images, std::vector<cv::UMat>& lensImages) const;
  bool makeStrips(int seam, const std::vector<cv::UMat>& images);
  bool runSeamFlows(bool withPrevious, std::vector<cv::Mat>& prevL, std::vector<cv::Mat>& prevR,
                    std::vector<cv::Mat>& prevLtoR, std::vector<cv::Mat>& prevRtoL);
  bool correctBands();
  bool blendOutput(const std::vector<cv::UMat>& images, cv::InputOutputArray output);
  bool blend(cv::InputArray images, cv::InputOutputArray output, bool withPrevious);

  bool ready = false;  // a successful init built the fields
};

}  // namespace vlq
