#pragma once
// One vertex or index buffer object, held through a shared pointer by the
// geometry that fills it.

#include <GL/glew.h>

namespace ku3d {

class OpenGLBuffer {
 public:
  explicit OpenGLBuffer(GLenum type) : type_(type) {}
  ~OpenGLBuffer();
  OpenGLBuffer(const OpenGLBuffer&) = delete;
  OpenGLBuffer& operator=(const OpenGLBuffer&) = delete;

  void create();
  // A buffer never created ignores bind.
  void bind();
  void release();
  void allocate(const void* data, int size);

  GLuint bufferId() const { return buffer_id_; }
  GLenum type() const { return type_; }
  GLenum usage() const { return usage_; }

 private:
  GLuint buffer_id_ = 0;
  GLenum type_;
  GLenum usage_ = GL_STATIC_DRAW;
};

}  // namespace ku3d
