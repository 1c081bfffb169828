/*
 * Turns the arrays a subclass fills into buffers and attribute pointers, and caches the model
 * matrix. Setters only raise dirty flags; the work happens when the matrix is asked for or the
 * attributes are bound. createBuffers has to run first, since the later calls dereference the
 * buffers, and the program must then be linked again before attribute locations can be found.
 */
#include "ku3d/render/abstractgeometry.h"

#include <glm/gtc/matrix_transform.hpp>

namespace ku3d {

namespace {

void makeBuffer(std::shared_ptr<OpenGLBuffer>& buffer, GLenum type) {
  // An existing buffer is kept, so calling createBuffers again, perhaps for another program, does
  // not lose uploaded data.
  if (buffer) return;
  buffer = std::make_shared<OpenGLBuffer>(type);
  buffer->create();
  buffer->bind();
  buffer->allocate(nullptr, 0);
}

template <typename T>
int byteSize(const std::vector<T>& values) {
  // Four vertices of three floats are 12 values, hence 48 bytes.
  return static_cast<int>(values.size() * sizeof(T));
}

}  // namespace

AbstractGeometry::~AbstractGeometry() {
  for (auto* buffer : {&vertex_buffer_, &index_buffer_, &texcoord_buffer_}) {
    if (*buffer) {
      (*buffer)->release();
      buffer->reset();
    }
  }
}

void AbstractGeometry::setPosition(const glm::vec3& position) {
  position_ = position;
  transform_dirty_ = true;
}

void AbstractGeometry::setScale(const glm::vec3& scale) {
  scale_ = scale;
  transform_dirty_ = true;
}

void AbstractGeometry::setRotationX(float radians) {
  rotation_.x = radians;
  transform_dirty_ = true;
}

void AbstractGeometry::setRotationY(float radians) {
  rotation_.y = radians;
  transform_dirty_ = true;
}

void AbstractGeometry::setRotationZ(float radians) {
  rotation_.z = radians;
  transform_dirty_ = true;
}

glm::mat4 AbstractGeometry::modelMatrix() {
  if (transform_dirty_) calculateModelMatrix();
  return model_;
}

void AbstractGeometry::calculateModelMatrix() {
  glm::mat4 m(1.0f);
  // Each call multiplies on the right, so a vertex meets these steps in reverse: translation
  // first, scale last. With scale 2, no rotation and position (1, 0, 0), the origin lands at (2,
  // 0, 0). Reordering the calls would move existing scenes.
  m = glm::scale(m, scale_);
  m = glm::rotate(m, rotation_.y, glm::vec3(0.0f, 1.0f, 0.0f));
  m = glm::rotate(m, rotation_.z, glm::vec3(0.0f, 0.0f, 1.0f));
  m = glm::rotate(m, rotation_.x, glm::vec3(1.0f, 0.0f, 0.0f));
  m = glm::translate(m, position_);
  model_ = m;
  transform_dirty_ = false;
}

void AbstractGeometry::createBuffers(OpenGLShaderProgram* program, int& next_location) {
  makeBuffer(vertex_buffer_, GL_ARRAY_BUFFER);
  makeBuffer(index_buffer_, GL_ELEMENT_ARRAY_BUFFER);
  makeBuffer(texcoord_buffer_, GL_ARRAY_BUFFER);
  program->bind();
  // The counter is advanced for the caller: starting at 0, the attributes take 0 and 1 and the
  // next free location is 2.
  program->bindAttributeLocation("ku_vertex", next_location++);
  program->bindAttributeLocation("ku_texcoord", next_location++);
}

void AbstractGeometry::bindAttributeBuffers(OpenGLShaderProgram* program) {
  if (geometry_dirty_) updateGeometry();
  // Bound again after the update because the pointer call below records the buffer bound at that
  // moment. The stride of 12 bytes is three 4-byte floats; the texture coordinates use two, hence
  // 8.
  vertex_buffer_->bind();
  program->setAttributeBuffer(program->attributeLocation("ku_vertex"), GL_FLOAT, 0, 3, 12);
  if (uv_dirty_) updateUVs();
  texcoord_buffer_->bind();
  program->setAttributeBuffer(program->attributeLocation("ku_texcoord"), GL_FLOAT, 0, 2, 8);
  program->enableAttributeArray(program->attributeLocation("ku_vertex"));
  program->enableAttributeArray(program->attributeLocation("ku_texcoord"));
}

void AbstractGeometry::bindIndexBuffer() { index_buffer_->bind(); }

void AbstractGeometry::disableAttributeBuffers(OpenGLShaderProgram* program) {
  program->disableAttributeArray(program->attributeLocation("ku_vertex"));
  program->disableAttributeArray(program->attributeLocation("ku_texcoord"));
}

void AbstractGeometry::updateGeometry() {
  // The subclass refills vertices_ and indices_ here, so their sizes are read only afterwards.
  initGeometry();
  vertex_buffer_->bind();
  vertex_buffer_->allocate(vertices_.data(), byteSize(vertices_));
  // The element array binding belongs to the bound vertex array object, so uploading also changes
  // which indices that object uses.
  index_buffer_->bind();
  index_buffer_->allocate(indices_.data(), byteSize(indices_));
  geometry_dirty_ = false;
}

void AbstractGeometry::updateUVs() {
  initUV();
  texcoord_buffer_->bind();
  texcoord_buffer_->allocate(texcoords_.data(), byteSize(texcoords_));
  // Cleared only after the upload, so later draws reuse the buffer until invalidateUV is called.
  uv_dirty_ = false;
}

}  // namespace ku3d
