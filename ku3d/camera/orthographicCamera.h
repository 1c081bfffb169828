#pragma once

#include "ku3d/camera/camera.h"

namespace ku3d {

// An orthographic view volume; a bottom above the top flips the vertical axis.
class OrthographicCamera : public Camera {
 public:
  OrthographicCamera(float projection_height, float aspect, float near_plane, float far_plane);

  void setProjectionHeight(float height);
  void setProjection(float left, float right, float bottom, float top);
  // The base records the aspect only; the bounds, and the matrix, stay.
  void calculateProjectionMatrix() override;

  float left() const { return left_; }
  float right() const { return right_; }
  float top() const { return top_; }
  float bottom() const { return bottom_; }

 private:
  void boundsFromHeight(float height);

  float left_ = 0.0f;
  float right_ = 0.0f;
  float top_ = 0.0f;
  float bottom_ = 0.0f;
};

}  // namespace ku3d
