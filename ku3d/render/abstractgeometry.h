#pragma once
// The base of every drawable shape: the arrays a subclass fills, their buffers
// (uploaded again only when invalidated), the "ku_vertex" and "ku_texcoord"
// attributes and the model matrix.

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/glm.hpp>

#include "ku3d/opengl/OpenglBuffer.h"
#include "ku3d/opengl/OpenglShaderProgram.h"

namespace ku3d {

class AbstractGeometry {
 public:
  AbstractGeometry(unsigned columns, unsigned rows) : columns_(columns), rows_(rows) {}
  virtual ~AbstractGeometry();
  AbstractGeometry(const AbstractGeometry&) = delete;
  AbstractGeometry& operator=(const AbstractGeometry&) = delete;

  void setPosition(const glm::vec3& position);
  void setPosition(float x, float y, float z) { setPosition(glm::vec3(x, y, z)); }
  void setScale(const glm::vec3& scale);
  void setScale(float x, float y, float z) { setScale(glm::vec3(x, y, z)); }
  void setRotationX(float radians);
  void setRotationY(float radians);
  void setRotationZ(float radians);
  void invalidateTransform() { transform_dirty_ = true; }
  void invalidateGeometry() { geometry_dirty_ = true; }
  void invalidateUV() { uv_dirty_ = true; }

  glm::mat4 modelMatrix();
  std::vector<float> vertices() const { return vertices_; }
  std::vector<float> texcoords() const { return texcoords_; }
  std::vector<uint32_t> indices() const { return indices_; }

  // Makes the missing buffers and binds the two attributes from next_location
  // on, which leaves the program to be linked again.
  virtual void createBuffers(OpenGLShaderProgram* program, int& next_location);
  virtual void bindAttributeBuffers(OpenGLShaderProgram* program);
  virtual void bindIndexBuffer();
  virtual void disableAttributeBuffers(OpenGLShaderProgram* program);
  virtual void initGeometry() = 0;
  virtual void initUV() = 0;
  // Scale, then rotations about y, z and x, then the translation, each
  // multiplied on the right.
  virtual void calculateModelMatrix();
  virtual void updateGeometry();
  virtual void updateUVs();

 protected:
  std::vector<float> vertices_;
  std::vector<float> texcoords_;
  std::vector<uint32_t> indices_;
  glm::vec3 position_{0.0f, 0.0f, 0.0f};
  glm::vec3 scale_{1.0f, 1.0f, 1.0f};
  glm::vec3 rotation_{0.0f, 0.0f, 0.0f};
  glm::mat4 model_{1.0f};
  bool transform_dirty_ = true;
  bool geometry_dirty_ = true;
  bool uv_dirty_ = true;
  std::shared_ptr<OpenGLBuffer> index_buffer_;
  std::shared_ptr<OpenGLBuffer> vertex_buffer_;
  std::shared_ptr<OpenGLBuffer> texcoord_buffer_;
  unsigned columns_;
  unsigned rows_;
};

}  // namespace ku3d
