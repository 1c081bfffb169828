/*
 * Parses an offset string and copies its per-lens values into the caller's fields.
 */
#include "SeamlessBlender/LensFields.h"

namespace vlq {

void readLensFields(Offset& offset, const std::string& offsetString, const LensFieldRefs& out) {
  offset.setOffset(offsetString);
  offset.getLensType(out.lensType);
  offset.getEuler(out.roll, out.pitch, out.yaw);
  offset.getCircle(out.cx, out.cy, out.radius);
  offset.getWidthAndHeight(out.width, out.height);
  // fov is filled by appending, so a repeated read would otherwise lengthen it.
  out.fov.clear();
  for (Lens::LENSTYPE type : out.lensType) out.fov.push_back(static_cast<float>(Lens::getFov(type)));
  offset.getCircleNum(out.circleNum);
}

}  // namespace vlq
