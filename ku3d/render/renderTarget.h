#pragma once
// The offscreen framebuffer a renderer draws into, with the single-sampled
// copy a multisampled frame is resolved into before it is read.

#include <cstdint>
#include <memory>

#include "ku3d/opengl/OpenglFrameBufferObject.h"

namespace ku3d {

class RenderTarget {
 public:
  // Logs "create fbo failed" when the framebuffer is incomplete.
  RenderTarget(int width, int height, const OpenGLFrameBufferObjectFormat& format);
  ~RenderTarget();
  RenderTarget(const RenderTarget&) = delete;
  RenderTarget& operator=(const RenderTarget&) = delete;

  // Re-makes the framebuffer at the new size with the format creation left.
  void setSize(int width, int height);
  // Resolves a multisampled frame and leaves the framebuffer to read bound.
  void prepareForRead();

  bool isValid() const { return framebuffer_->isValid(); }
  OpenGLFrameBufferObject* frameBuffer() const { return framebuffer_.get(); }
  OpenGLFrameBufferObject* resolveFrameBuffer() const { return resolve_framebuffer_.get(); }
  // 0xRRGGBBAA.
  uint32_t clearColor() const { return clear_color_; }
  void setClearColor(uint32_t rgba) { clear_color_ = rgba; }
  bool needsClear() const { return needs_clear_; }
  void setNeedsClear(bool needs_clear) { needs_clear_ = needs_clear; }

 private:
  std::unique_ptr<OpenGLFrameBufferObject> framebuffer_;
  std::unique_ptr<OpenGLFrameBufferObject> resolve_framebuffer_;
  uint32_t clear_color_ = 0x000000FFu;
  bool needs_clear_ = true;
};

}  // namespace ku3d
