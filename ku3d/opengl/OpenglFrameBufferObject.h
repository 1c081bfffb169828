#pragma once
// An offscreen framebuffer with one colour attachment: a texture when single
// sampled, a multisampled renderbuffer otherwise.

#include <GL/glew.h>

namespace ku3d {

struct OpenGLFrameBufferObjectFormat {
  GLenum internal_format = GL_RGB;
  bool mipmap = false;
  GLenum texture_target = GL_TEXTURE_2D;
  // 0 asks for a single-sampled colour texture.
  int samples = 0;
};

// Pixels from the lower-left corner.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class OpenGLFrameBufferObject {
 public:
  // No OpenGL call until create.
  OpenGLFrameBufferObject(int width, int height, const OpenGLFrameBufferObjectFormat& format);
  ~OpenGLFrameBufferObject();
  OpenGLFrameBufferObject(const OpenGLFrameBufferObject&) = delete;
  OpenGLFrameBufferObject& operator=(const OpenGLFrameBufferObject&) = delete;

  // True when the framebuffer is complete; it is then left bound.
  bool create();
  void init(int width, int height, OpenGLFrameBufferObjectFormat& format);
  void initTexture(int width, int height, const OpenGLFrameBufferObjectFormat& format);

  // Both false, without an OpenGL call, on an invalid framebuffer.
  bool bind();
  bool release();
  bool isBound() const;
  static bool checkFrameBufferStatus(GLenum target);
  // A null framebuffer is the default one; the previous binding is restored.
  static void blitFrameBuffer(OpenGLFrameBufferObject* target, const Rect& target_rect,
                              OpenGLFrameBufferObject* source, const Rect& source_rect,
                              GLbitfield buffers, GLenum filter);

  int width() const { return width_; }
  int height() const { return height_; }
  // After create: the samples obtained, mipmap false when multisampled.
  const OpenGLFrameBufferObjectFormat& format() const { return format_; }
  bool isValid() const { return valid_; }
  GLuint handle() const { return framebuffer_id_; }
  GLuint texture() const { return texture_id_; }

 private:
  void deleteNames();

  int width_;
  int height_;
  OpenGLFrameBufferObjectFormat format_;
  bool valid_ = false;
  GLuint framebuffer_id_ = 0;
  GLuint texture_id_ = 0;
  GLuint renderbuffer_id_ = 0;
};

}  // namespace ku3d
