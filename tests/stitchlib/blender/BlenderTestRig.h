#pragma once
// Shared pieces of the blender tests: a six-lens offset string and a probe
// that exposes the blender's members.

#include <cstdio>
#include <string>

#include "SeamlessBlender/SeamlessBlenderImpl.h"

namespace vlq::test {

// N lenses on the equator, lens i looking at longitude 180 - 360 i / N (yaw
// 360 i / N), each circle centred in a size x size image.
inline std::string ringOffset(int lenses, int size, float radius, int lensTypeValue = 10,
                              float yawError0 = 0.0f) {
  std::string s = std::to_string(lenses) + "_";
  char buf[256];
  for (int i = 0; i < lenses; ++i) {
    const float yaw = 360.0f * i / lenses + (i == 0 ? yawError0 : 0.0f);
    std::snprintf(buf, sizeof buf, "%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%d_%d_%d_", radius,
                  size * 0.5f, size * 0.5f, yaw, 0.0f, 0.0f, size, size, lensTypeValue);
    s += buf;
  }
  return s + "1";
}

class BlenderProbe : public SeamlessBlenderImpl {
 public:
  using SeamlessBlenderImpl::getLeftSphere2LineMap;
  using SeamlessBlenderImpl::getRightSphere2LineMap;

  cv::Mat leftAlpha(int lens) const { return leftSphereAlpha(sphereRects[lens]); }
  cv::Mat rightAlpha(int lens) const { return rightSphereAlpha(sphereRects[lens]); }
  cv::Mat leftMap(int lens) const { return leftSphereMap(sphereRects[lens]); }
  cv::Mat rightMap(int lens) const { return rightSphereMap(sphereRects[lens]); }
  cv::Mat leftLineToSphere() const { return leftLine2SphereMap; }
  cv::Mat rightLineToSphere() const { return rightLine2SphereMap; }
  cv::Mat flowLR(int seam) const { return flowLtoR(lineRects[seam]); }
  cv::Mat flowRL(int seam) const { return flowRtoL(lineRects[seam]); }
  cv::Mat leftLine(int seam) const { return leftLineImage(lineRects[seam]); }
  cv::Mat rightLine(int seam) const { return rightLineImage(lineRects[seam]); }
  cv::Mat leftFisheyeToLine(int lens) const { return leftFisheye2LineMap(lineRects[lens]); }
  cv::Mat rightFisheyeToLine(int lens) const { return rightFisheye2LineMap(lineRects[lens]); }
  const cv::Mat& sphere() const { return sphereMap; }

  int lines() const { return lineWidth; }
  int lineRows() const { return lineHeight; }
  int circles() const { return circleNum; }
  float blend() const { return blendAngle; }
  float startTheta() const { return sTheta; }
  float endTheta() const { return eTheta; }
  bool first() const { return firstFrame; }
  cv::Rect roi() const { return outROI; }
  const std::vector<float>& fovs() const { return fov; }
  const std::vector<float>& yaws() const { return yaw; }
  const std::vector<int>& widths() const { return width; }
  PANOTYPE pano() const { return panoType; }
};

}  // namespace vlq::test
