/*
 * Wraps one OpenGL buffer name that stays 0 until create, after which bind must precede allocate,
 * because glBufferData fills whatever is bound to the target.
 */
#include "ku3d/opengl/OpenglBuffer.h"

namespace ku3d {

OpenGLBuffer::~OpenGLBuffer() {
  release();
  if (buffer_id_ != 0) glDeleteBuffers(1, &buffer_id_);
}

void OpenGLBuffer::create() {
  if (buffer_id_ == 0) glGenBuffers(1, &buffer_id_);
}

void OpenGLBuffer::bind() {
  if (buffer_id_ != 0) glBindBuffer(type_, buffer_id_);
}

void OpenGLBuffer::release() { glBindBuffer(type_, 0); }

void OpenGLBuffer::allocate(const void* data, int size) {
  glBufferData(type_, size, data, usage_);
}

}  // namespace ku3d
