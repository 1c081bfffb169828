/*
 * Builds an offscreen render target and keeps its OpenGL names and validity in step. Creation
 * first deletes earlier names, then attaches either a multisampled renderbuffer or a texture,
 * depending on the clamped sample count. Completeness of the framebuffer decides valid_, which
 * gates bind and release. A failed build leaves all names at 0, so a later create starts from
 * nothing. Blitting works on the handles alone and is how multisampled contents can be resolved
 * into a texture-backed target.
 */
#include "ku3d/opengl/OpenglFrameBufferObject.h"

#include <algorithm>

namespace ku3d {

OpenGLFrameBufferObject::OpenGLFrameBufferObject(int width, int height,
                                                 const OpenGLFrameBufferObjectFormat& format)
    : width_(width), height_(height), format_(format) {}

OpenGLFrameBufferObject::~OpenGLFrameBufferObject() { deleteNames(); }

void OpenGLFrameBufferObject::deleteNames() {
  if (framebuffer_id_ != 0) {
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    // Deleting a bound framebuffer falls back to the default one; say so
    // explicitly rather than leave the draw and read bindings to the driver.
    if (static_cast<GLuint>(bound) == framebuffer_id_) glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer_id_);
  }
  if (renderbuffer_id_ != 0) glDeleteRenderbuffers(1, &renderbuffer_id_);
  if (texture_id_ != 0) glDeleteTextures(1, &texture_id_);
  // Zeroed names make a second call harmless: init runs this before every build and the destructor
  // runs it again at the end.
  framebuffer_id_ = renderbuffer_id_ = texture_id_ = 0;
  valid_ = false;
}

bool OpenGLFrameBufferObject::create() {
  // Passing format_ itself lets init write back the sample count and the mipmap flag that format()
  // then reports.
  init(width_, height_, format_);
  return valid_;
}

void OpenGLFrameBufferObject::init(int width, int height, OpenGLFrameBufferObjectFormat& format) {
  deleteNames();
  GLint max_samples = 0;
  glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
  // The request is limited to what the context supports: with a maximum of 8, a request of 16
  // becomes 8, and -1 becomes 0, which selects the texture branch.
  int samples = std::clamp(format.samples, 0, static_cast<int>(max_samples));

  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  // The name is stored before anything is attached, so the failure path at the end can delete it
  // through the member.
  framebuffer_id_ = framebuffer;

  if (samples > 0) {
    // A renderbuffer has no mipmap levels, so the flag is cleared to keep the reported format
    // true.
    format.mipmap = false;
    glGenRenderbuffers(1, &renderbuffer_id_);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer_id_);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, format.internal_format, width,
                                     height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                              renderbuffer_id_);
    valid_ = checkFrameBufferStatus(GL_FRAMEBUFFER);
    if (valid_) {
      GLint obtained = 0;
      // The driver may allocate more samples than asked for. The query reads the renderbuffer
      // bound to the target, so it has to come before the unbind below.
      glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES, &obtained);
      samples = obtained;
    } else {
      glDeleteRenderbuffers(1, &renderbuffer_id_);
      renderbuffer_id_ = 0;
    }
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
  } else {
    initTexture(width, height, format);
  }
  format.samples = samples;

  if (!valid_) {
    // An incomplete framebuffer is unbound and deleted here, since its attachment is already gone;
    // handle() then returns 0 and create returns false.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer_id_);
    framebuffer_id_ = 0;
  }
}

// Expects the new framebuffer to be bound already, because the attachment goes to whatever
// GL_FRAMEBUFFER holds. The texture stays in a local until the completeness check passes, so
// texture_id_ never names a texture that was rejected.
void OpenGLFrameBufferObject::initTexture(int width, int height,
                                          const OpenGLFrameBufferObjectFormat& format) {
  const GLenum target = format.texture_target;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(target, texture);
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  const GLint internal = static_cast<GLint>(format.internal_format);
  // The null pointer reserves storage without uploading, so the contents are undefined until
  // something is drawn or cleared.
  glTexImage2D(target, 0, internal, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // A 1x1 texture is skipped because level 0 is already its whole chain; the loop below always
  // adds at least one level.
  if (format.mipmap && (width > 1 || height > 1)) {
    int level = 0;
    int w = width;
    int h = height;
    bool more = true;
    while (more) {
      const int half_w = w >> 1;
      const int half_h = h >> 1;
      // Tested on the halved sizes before they are raised to 1, so the pass that allocates 1x1 is
      // the last. From 8x2 the levels are 4x1, 2x1 and 1x1, where the height halves to 0 and is
      // lifted back to 1.
      more = half_w > 1 || half_h > 1;
      w = std::max(half_w, 1);
      h = std::max(half_h, 1);
      ++level;
      glTexImage2D(target, level, internal, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
  }
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, texture, 0);
  glBindTexture(target, 0);
  valid_ = checkFrameBufferStatus(GL_FRAMEBUFFER);
  if (valid_) {
    texture_id_ = texture;
  } else {
    glDeleteTextures(1, &texture);
  }
}

bool OpenGLFrameBufferObject::bind() {
  if (!valid_) return false;
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_id_);
  return checkFrameBufferStatus(GL_FRAMEBUFFER);
}

bool OpenGLFrameBufferObject::release() {
  if (!valid_) return false;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return true;
}

bool OpenGLFrameBufferObject::isBound() const {
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  return static_cast<GLuint>(bound) == framebuffer_id_;
}

bool OpenGLFrameBufferObject::checkFrameBufferStatus(GLenum target) {
  return glCheckFramebufferStatus(target) == GL_FRAMEBUFFER_COMPLETE;
}

void OpenGLFrameBufferObject::blitFrameBuffer(OpenGLFrameBufferObject* target,
                                              const Rect& target_rect,
                                              OpenGLFrameBufferObject* source,
                                              const Rect& source_rect, GLbitfield buffers,
                                              GLenum filter) {
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, source != nullptr ? source->handle() : 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target != nullptr ? target->handle() : 0);
  // OpenGL takes two opposite corners rather than a size, so x 10 with width 20 becomes the span
  // 10 to 30. Rectangles of different sizes make the blit scale, using the given filter.
  glBlitFramebuffer(source_rect.x, source_rect.y, source_rect.x + source_rect.width,
                    source_rect.y + source_rect.height, target_rect.x, target_rect.y,
                    target_rect.x + target_rect.width, target_rect.y + target_rect.height,
                    buffers, filter);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
}

}  // namespace ku3d
