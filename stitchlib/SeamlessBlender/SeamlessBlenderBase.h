#pragma once
// What every seamless (optical-flow) blender implementation shares: the lens
// fields parsed from the offset string, the map, output and seam-strip sizes,
// and the operations the facade drives through the virtual table.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Offset.h"
#include "SeamlessBlender/BlenderTypes.h"

namespace vlq {

class SeamlessBlenderBase {
 public:
  SeamlessBlenderBase();
  virtual ~SeamlessBlenderBase();

  // Parses the offset string and refills every per-lens field; always true.
  virtual bool setOffset(const std::string& offsetString);
  // Strip size for the next init: a third, a half or the full base size.
  virtual void setSpeed(SPEED speed);
  virtual void setBlendAngle(float degrees);
  virtual void setPanoType(PANOTYPE type);
  virtual void setOutROI(const cv::Rect& roi);
  // Takes effect at the next init.
  virtual void setMapWidthAndHeight(int width, int height);

  // A 3 x 3 single-precision rotation of the panorama directions; empty: none.
  virtual void setRotation(cv::InputArray rotation) = 0;
  // Parses the offset, keeps the sizes and builds every map. False (with an
  // ERROR log) when the offset and sizes cannot make a panorama.
  virtual bool init(const std::string& offsetString, const std::vector<int>& inWidths,
                    const std::vector<int>& inHeights, int outWidth, int outHeight) = 0;
  // One image per lens, in lens order, of the sizes given to init.
  virtual bool blendImage(cv::InputArray images, cv::InputOutputArray output) = 0;
  // As blendImage; from the second frame on the previous frame helps the flow.
  virtual bool blendFrame(cv::InputArray images, cv::InputOutputArray output) = 0;
  // The next blendFrame starts afresh, as blendImage does.
  virtual void resetFrame();
  // As blendFrame (frame true) or blendImage into an output of the size and
  // kind the blend writes whose pixels are not set yet: the pixels the blend
  // does not write are zeroed, all of them when it fails or throws.
  virtual bool blendUnset(cv::InputArray images, cv::Mat& output, bool frame);

  SeamlessBlenderBase(const SeamlessBlenderBase&) = delete;
  SeamlessBlenderBase& operator=(const SeamlessBlenderBase&) = delete;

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
  int baseLineWidth = 216, baseLineHeight = 1710;
  int lineWidth = 216, lineHeight = 1710;
  float blendAngle = 20.0f;
  float sTheta = -5.0f, eTheta = 185.0f;
  bool firstFrame = true;
  cv::Rect outROI{0, 0, 0, 0};
};

}  // namespace vlq
