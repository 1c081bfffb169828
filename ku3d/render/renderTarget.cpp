/*
 * Keeps the framebuffer being drawn into, plus a second one made on demand when the first is
 * multisampled and has to be read. Resizing replaces the first at once, while the second is
 * checked for size at its next use.
 */
#include "ku3d/render/renderTarget.h"

#include "llog.h"

namespace ku3d {

RenderTarget::RenderTarget(int width, int height, const OpenGLFrameBufferObjectFormat& format)
    : framebuffer_(std::make_unique<OpenGLFrameBufferObject>(width, height, format)) {
  if (!framebuffer_->create()) LLOG(ERROR) << "create fbo failed";
}

RenderTarget::~RenderTarget() = default;

void RenderTarget::setSize(int width, int height) {
  if (width == framebuffer_->width() && height == framebuffer_->height()) return;
  // Copied before the old framebuffer is destroyed, so that the new one is made alike.
  const OpenGLFrameBufferObjectFormat format = framebuffer_->format();
  framebuffer_->release();
  framebuffer_ = std::make_unique<OpenGLFrameBufferObject>(width, height, format);
  framebuffer_->create();
}

void RenderTarget::prepareForRead() {
  // Without multisampling nothing is bound here: the read uses the framebuffer that drawing left
  // bound.
  if (framebuffer_->format().samples == 0) return;
  const int width = framebuffer_->width();
  const int height = framebuffer_->height();
  if (resolve_framebuffer_ &&
      (resolve_framebuffer_->width() != width || resolve_framebuffer_->height() != height)) {
    resolve_framebuffer_.reset();
  }
  if (!resolve_framebuffer_) {
    OpenGLFrameBufferObjectFormat format;
    format.internal_format = GL_RGB;
    format.mipmap = false;
    format.texture_target = GL_TEXTURE_2D;
    format.samples = 0;
    resolve_framebuffer_ = std::make_unique<OpenGLFrameBufferObject>(width, height, format);
    resolve_framebuffer_->create();
  }
  const Rect whole{0, 0, width, height};
  // OpenGL resolves samples only between areas of equal size, hence the same rectangle twice;
  // GL_LINEAR is allowed because just colour is copied.
  OpenGLFrameBufferObject::blitFrameBuffer(resolve_framebuffer_.get(), whole, framebuffer_.get(),
                                           whole, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  resolve_framebuffer_->bind();
  // The next frame's clear reaches the resolve framebuffer, which is bound now,
  // so the multisampled one is cleared again when it is drawn into.
  needs_clear_ = true;
}

}  // namespace ku3d
