/*
 * Turns a box of left, right, bottom and top bounds into an orthographic projection, using the
 * base camera's lazy recomputation. Both ways of setting the bounds also derive the aspect from
 * them and mark the projection.
 */
#include "ku3d/camera/orthographicCamera.h"

#include <cmath>

namespace ku3d {

OrthographicCamera::OrthographicCamera(float projection_height, float aspect, float near_plane,
                                       float far_plane)
    : Camera(aspect, glm::vec3(0.0f, 1.0f, 0.0f), near_plane, far_plane) {
  boundsFromHeight(projection_height);
}

void OrthographicCamera::boundsFromHeight(float height) {
  // Height 2 with aspect 1.5 gives -1.5 to 1.5 across and -1 to 1 upwards. The height must not be
  // zero, as the aspect divides by it.
  left_ = -0.5f * aspect_ * height;
  right_ = 0.5f * aspect_ * height;
  bottom_ = -0.5f * height;
  top_ = 0.5f * height;
  aspect_ = std::fabs(right_ - left_) / std::fabs(top_ - bottom_);
  projection_dirty_ = true;
}

void OrthographicCamera::setProjectionHeight(float height) { boundsFromHeight(height); }

void OrthographicCamera::setProjection(float left, float right, float bottom, float top) {
  left_ = left;
  right_ = right;
  bottom_ = bottom;
  top_ = top;
  aspect_ = std::fabs(right_ - left_) / std::fabs(top_ - bottom_);
  projection_dirty_ = true;
}

void OrthographicCamera::calculateProjectionMatrix() {
  // Resets to the identity and clears the mark, so only the entries that differ follow.
  Camera::calculateProjectionMatrix();
  const float l = left_, r = right_, b = bottom_, t = top_, n = near_, f = far_;
  projection_[0][0] = 2.0f / (r - l);
  projection_[1][1] = 2.0f / (t - b);
  // Depth -near maps to -1 and -far to 1: with planes 0 and 10, z = -10 gives 2 - 1 = 1.
  projection_[2][2] = -2.0f / (f - n);
  projection_[3][0] = -(r + l) / (r - l);
  projection_[3][1] = -(t + b) / (t - b);
  projection_[3][2] = -(f + n) / (f - n);
  projection_[3][3] = 1.0f;
}

}  // namespace ku3d
