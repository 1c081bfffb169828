#pragma once
// What every template blender implementation (fixed alpha maps, no flow)
// shares with the facade.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Offset.h"
#include "SeamlessBlender/BlenderTypes.h"

namespace vlq {

class TemplateBlenderBase {
 public:
  TemplateBlenderBase();
  virtual ~TemplateBlenderBase();

  // Parses the offset string and refills every per-lens field; always true.
  virtual bool setOffset(const std::string& offsetString);
  virtual void setBlendAngle(float degrees);
  virtual void setPanoType(PANOTYPE type);
  virtual void setOutROI(const cv::Rect& roi);
  // Takes effect at the next init.
  virtual void setMapWidthAndHeight(int width, int height);

  virtual void setRotation(cv::InputArray rotation) = 0;
  virtual bool init(const std::string& offsetString, const std::vector<int>& inWidths,
                    const std::vector<int>& inHeights, int outWidth, int outHeight) = 0;
  // Masks: a vector of single-channel float images, one per lens.
  virtual void setAlpha(cv::InputArray masks) = 0;
  virtual bool blendImage(cv::InputArray images, cv::InputOutputArray output) = 0;

  TemplateBlenderBase(const TemplateBlenderBase&) = delete;
  TemplateBlenderBase& operator=(const TemplateBlenderBase&) = delete;

 protected:
  PANOTYPE panoType = PANO_MONO;
  Offset offset;
  std::vector<Lens::LENSTYPE> lensType;
  std::vector<float> fov;
  std::vector<float> cx, cy;
  std::vector<float> radius;
  std::vector<float> roll, pitch, yaw;
  std::vector<int> width, height;
  std::vector<int> inWidth, inHeight;
  int mapWidth = 1024, mapHeight = 512;
  int outWidth = 2048, outHeight = 1024;
  int circleNum = 0;  // set by setOffset
  float blendAngle = 5.0f;
  cv::Rect outROI{0, 0, 0, 0};
};

}  // namespace vlq
