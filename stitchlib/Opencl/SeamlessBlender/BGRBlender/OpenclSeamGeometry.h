#pragma once
// Angles that place a lens's zone, bands and strips in a ring of equally
// spaced lenses, shared by the weight and strip wrappers.

#include <opencv2/core.hpp>

#include "SeamlessBlender/BlenderTypes.h"
#include "Transform.h"

namespace vlq::opencl_vlq::seam_geometry {

// Lens i's nominal angle in degrees; the one-eye types turn it by half a
// sector.
inline float indexAngle(int index, int circleNum, PANOTYPE type) {
  float d = index * (360.0f / circleNum);
  if (type == PANO_LEFT_EYE) d += 180.0f / circleNum;
  if (type == PANO_RIGHT_EYE) d -= 180.0f / circleNum;
  return d;
}

// Angle from a lens's centre line to its seams' planes.
inline float offsetAngle(int circleNum) { return (180.0f - 360.0f / circleNum) * 0.5f; }

// The yaw rotation of the lens model as a 3 x 3 CV_32F device matrix.
inline cv::UMat yawMatrix(float degrees) {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Transform::rotYaw(degrees, m);
  cv::UMat out;
  cv::Mat(3, 3, CV_32F, m).copyTo(out);
  return out;
}

}  // namespace vlq::opencl_vlq::seam_geometry
