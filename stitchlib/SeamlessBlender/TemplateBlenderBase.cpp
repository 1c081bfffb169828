/*
 * Holds the settings that a concrete template blender works from: setOffset refills the per-lens
 * lists from one string, while the other setters just store their value and recompute nothing, so
 * derived data is up to the implementation.
 */
#include "SeamlessBlender/TemplateBlenderBase.h"

#include "SeamlessBlender/LensFields.h"

namespace vlq {

TemplateBlenderBase::TemplateBlenderBase() = default;
TemplateBlenderBase::~TemplateBlenderBase() = default;

bool TemplateBlenderBase::setOffset(const std::string& offsetString) {
  readLensFields(offset, offsetString,
                 {lensType, fov, cx, cy, radius, roll, pitch, yaw, width, height, circleNum});
  return true;
}

void TemplateBlenderBase::setBlendAngle(float degrees) { blendAngle = degrees; }

void TemplateBlenderBase::setPanoType(PANOTYPE type) { panoType = type; }

void TemplateBlenderBase::setOutROI(const cv::Rect& roi) { outROI = roi; }

void TemplateBlenderBase::setMapWidthAndHeight(int w, int h) {
  mapWidth = w;
  mapHeight = h;
}

}  // namespace vlq
