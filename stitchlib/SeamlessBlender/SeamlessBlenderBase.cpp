/*
 * Keeps the settings a concrete blender works from: the setters only store values, and pixels are
 * touched only in the fallback that clears an output before blending into it.
 */
#include "SeamlessBlender/SeamlessBlenderBase.h"

#include "SeamlessBlender/LensFields.h"

namespace vlq {

SeamlessBlenderBase::SeamlessBlenderBase() = default;
SeamlessBlenderBase::~SeamlessBlenderBase() = default;

bool SeamlessBlenderBase::setOffset(const std::string& offsetString) {
  readLensFields(offset, offsetString,
                 {lensType, fov, cx, cy, radius, roll, pitch, yaw, width, height, circleNum});
  return true;
}

void SeamlessBlenderBase::setSpeed(SPEED speed) {
  switch (speed) {
    case SPEED_FAST:
      lineWidth = static_cast<int>(baseLineWidth / 3.0f + 0.5f);
      lineHeight = static_cast<int>(baseLineHeight / 3.0f + 0.5f);
      break;
    case SPEED_MEDIUM:
      lineWidth = static_cast<int>(baseLineWidth * 0.5f + 0.5f);
      lineHeight = static_cast<int>(baseLineHeight * 0.5f + 0.5f);
      break;
    default:
      lineWidth = baseLineWidth;
      lineHeight = baseLineHeight;
      break;
  }
}

void SeamlessBlenderBase::setBlendAngle(float degrees) { blendAngle = degrees; }

void SeamlessBlenderBase::setPanoType(PANOTYPE type) { panoType = type; }

void SeamlessBlenderBase::setOutROI(const cv::Rect& roi) { outROI = roi; }

void SeamlessBlenderBase::setMapWidthAndHeight(int w, int h) {
  mapWidth = w;
  mapHeight = h;
}

// SeamlessBlenderImpl::blendFrame clears this flag on its next call and blends that frame without
// a prior.
void SeamlessBlenderBase::resetFrame() { firstFrame = true; }

bool SeamlessBlenderBase::blendUnset(cv::InputArray images, cv::Mat& output, bool frame) {
  // Must come before the blend, which may leave pixels without weight untouched.
  output.setTo(cv::Scalar::all(0));
  return frame ? blendFrame(images, output) : blendImage(images, output);
}

}  // namespace vlq
