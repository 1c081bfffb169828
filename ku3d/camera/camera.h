#pragma once
// A look-at camera whose view and projection matrices are recomputed lazily,
// and the orthographic camera the OpenGL blender looks down with.

#include <glm/glm.hpp>

namespace ku3d {

class Camera {
 public:
  Camera(float aspect, const glm::vec3& up, float near_plane, float far_plane);
  virtual ~Camera() = default;

  virtual glm::mat4 projectionMatrix();
  virtual glm::mat4 viewMatrix();
  virtual void setNear(float near_plane);
  virtual void setFar(float far_plane);
  virtual void setPosition(const glm::vec3& position);
  virtual void setUpVector(const glm::vec3& up);
  virtual void setViewCenter(const glm::vec3& center);
  virtual void setAspect(float aspect);
  virtual void calculateProjectionMatrix();
  // Right-handed look-at from the position to the view centre.
  virtual void calculateViewMatrix();

  void invalidateProjectionMatrix() { projection_dirty_ = true; }
  void invalidateViewMatrix() { view_dirty_ = true; }

  float nearPlane() const { return near_; }
  float farPlane() const { return far_; }
  float aspect() const { return aspect_; }
  const glm::vec3& position() const { return position_; }
  const glm::vec3& viewCenter() const { return view_center_; }
  const glm::vec3& upVector() const { return up_; }

 protected:
  float near_;
  float far_;
  float aspect_;
  bool view_dirty_ = true;
  bool projection_dirty_ = true;
  glm::vec3 view_center_{0.0f, 0.0f, 0.0f};
  glm::vec3 up_;
  glm::vec3 position_{0.0f, 0.0f, 0.0f};
  glm::mat4 projection_{1.0f};
  glm::mat4 view_{1.0f};
};

}  // namespace ku3d
