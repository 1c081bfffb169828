#pragma once
// Fills the per-lens fields both blender bases keep from a parsed offset.

#include <vector>

#include "Offset.h"

namespace vlq {

struct LensFieldRefs {
  std::vector<Lens::LENSTYPE>& lensType;
  std::vector<float>& fov;
  std::vector<float>& cx;
  std::vector<float>& cy;
  std::vector<float>& radius;
  std::vector<float>& roll;
  std::vector<float>& pitch;
  std::vector<float>& yaw;
  std::vector<int>& width;
  std::vector<int>& height;
  int& circleNum;
};

// Parses the string into `offset` and replaces every field from it.
void readLensFields(Offset& offset, const std::string& offsetString, const LensFieldRefs& out);

}  // namespace vlq
