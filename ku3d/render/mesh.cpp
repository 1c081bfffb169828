/*
 * Draws a geometry's indexed triangles with a material's shader program and optional texture.
 * create() makes the buffers that render() binds, so it comes first, and both need a current
 * OpenGL context.
 */
#include "ku3d/render/mesh.h"

#include <glm/gtc/type_ptr.hpp>

namespace ku3d {

bool Mesh::create() {
  geometry_->createBuffers(material_->program(), next_attribute_location_);
  return true;
}

void Mesh::render(Camera* camera) {
  AbstractTextureProxy* texture = material_->texture();
  if (texture != nullptr) texture->bind();
  material_->applyShaderUniformValue();
  OpenGLShaderProgram* program = material_->program();
  program->bind();
  const glm::mat4 mvp =
      camera->projectionMatrix() * camera->viewMatrix() * geometry_->modelMatrix();
  const int mvp_location = program->uniformLocation("modelviewprojectionMat");
  // A location of -1 means the program has no such active uniform.
  if (mvp_location != -1) glUniformMatrix4fv(mvp_location, 1, GL_FALSE, glm::value_ptr(mvp));
  geometry_->bindAttributeBuffers(program);
  geometry_->bindIndexBuffer();
  // The null pointer is a byte offset of 0 into the index buffer bound above.
  glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(geometry_->indices().size()),
                 GL_UNSIGNED_INT, nullptr);
  geometry_->disableAttributeBuffers(program);
  program->release();
  if (texture != nullptr) texture->release();
}

}  // namespace ku3d
