/*
 * Holds a camera's placement and clip planes and derives its two matrices on demand. Setters store
 * a value and mark the matrix it affects; the matrix getters recompute only when marked, and the
 * calculation clears the mark.
 */
#include "ku3d/camera/camera.h"

#include "llog.h"

namespace ku3d {

Camera::Camera(float aspect, const glm::vec3& up, float near_plane, float far_plane)
    : near_(near_plane), far_(far_plane), aspect_(aspect), up_(up) {
  LLOG(INFO) << "construct camera;aspect:" << aspect;
}

glm::mat4 Camera::projectionMatrix() {
  if (projection_dirty_) calculateProjectionMatrix();
  return projection_;
}

glm::mat4 Camera::viewMatrix() {
  if (view_dirty_) calculateViewMatrix();
  return view_;
}

void Camera::setNear(float near_plane) {
  near_ = near_plane;
  projection_dirty_ = true;
}

void Camera::setFar(float far_plane) {
  far_ = far_plane;
  projection_dirty_ = true;
}

void Camera::setAspect(float aspect) {
  aspect_ = aspect;
  projection_dirty_ = true;
}

void Camera::setPosition(const glm::vec3& position) {
  position_ = position;
  view_dirty_ = true;
}

void Camera::setUpVector(const glm::vec3& up) {
  up_ = up;
  view_dirty_ = true;
}

void Camera::setViewCenter(const glm::vec3& center) {
  view_center_ = center;
  view_dirty_ = true;
}

void Camera::calculateProjectionMatrix() {
  // The base supplies no projection of its own, only an identity for a derived camera to fill.
  projection_ = glm::mat4(1.0f);
  projection_dirty_ = false;
}

void Camera::calculateViewMatrix() {
  // The view centre must differ from the position and the up vector must not be parallel to the
  // view direction, or a zero vector is normalized.
  const glm::vec3 f = glm::normalize(view_center_ - position_);
  const glm::vec3 s = glm::normalize(glm::cross(f, up_));
  const glm::vec3 u = glm::cross(s, f);
  view_ = glm::mat4(1.0f);
  for (int i = 0; i < 3; ++i) {
    // glm indexes column first, so s, u and -f form the rows. From (0, 0, 5) towards the origin,
    // the origin lands at z = -5.
    view_[i][0] = s[i];
    view_[i][1] = u[i];
    view_[i][2] = -f[i];
  }
  view_[3][0] = -glm::dot(s, position_);
  view_[3][1] = -glm::dot(u, position_);
  view_[3][2] = glm::dot(f, position_);
  view_dirty_ = false;
}

}  // namespace ku3d
