/*
 * Draws frames into a framebuffer it owns and can copy the pixels to memory. initializeGL() makes
 * that target, so render() returns false until it has run. Viewport changes just set a flag; the
 * next render() applies the size once the context is current.
 */
#include "ku3d/render/offscreenRenderer.h"

#include <GL/glew.h>
#include <GLFW/glfw3.h>

namespace ku3d {

OffscreenRenderer::OffscreenRenderer(GLFWwindow* window, int width, int height, bool cull_front)
    : Renderer(window), cull_front_(cull_front) {
  viewport_.width = static_cast<float>(width);
  viewport_.height = static_cast<float>(height);
}

OffscreenRenderer::~OffscreenRenderer() { render_target_.reset(); }

void OffscreenRenderer::initializeGL() {
  Renderer::initializeGL();
  // Has to follow the base call, which sets GL_BACK.
  if (cull_front_) glCullFace(GL_FRONT);
  OpenGLFrameBufferObjectFormat format;
  format.internal_format = GL_RGB;
  format.mipmap = false;
  format.texture_target = GL_TEXTURE_2D;
  format.samples = 0;
  render_target_ = std::make_unique<RenderTarget>(static_cast<int>(viewport_.width),
                                                  static_cast<int>(viewport_.height), format);
  for (auto& renderable : renderables_) renderable->setRenderTarget(render_target_.get());
}

void OffscreenRenderer::setViewport(int x, int y, int width, int height) {
  Renderer::setViewport(x, y, width, height);
  render_target_dirty_ = true;
}

void OffscreenRenderer::setViewport(const Viewport& viewport) {
  Renderer::setViewport(viewport);
  render_target_dirty_ = true;
}

void OffscreenRenderer::addRenderable(const std::shared_ptr<Renderable>& renderable) {
  Renderer::addRenderable(renderable);
  // Before initializeGL() this passes null; the loop there hands out the real pointer.
  if (containsRenderable(renderable)) renderable->setRenderTarget(render_target_.get());
}

void OffscreenRenderer::updateRenderTarget() {
  if (render_target_) {
    // The RenderTarget object stays and swaps its framebuffer inside, so the raw pointers held by
    // renderables remain valid.
    render_target_->setSize(static_cast<int>(viewport_.width),
                            static_cast<int>(viewport_.height));
  }
  render_target_dirty_ = false;
}

bool OffscreenRenderer::render() {
  glfwMakeContextCurrent(window_);
  if (render_target_dirty_) updateRenderTarget();
  if (!isTargetValid()) return false;
  renderFrame();
  return true;
}

void OffscreenRenderer::executeRender() {
  renderFrame();
  // Makes the first enabled renderable of the next frame clear the target to the target's own
  // colour.
  if (render_target_) render_target_->setNeedsClear(true);
}

bool OffscreenRenderer::render(void* destination, GLenum format) {
  if (!render()) return false;
  render_target_->prepareForRead();
  const OpenGLFrameBufferObject* framebuffer = render_target_->frameBuffer();
  // With GL_RGB, a width of 101 and the default pack alignment of 4, rows start 304 bytes apart,
  // not 303; destination needs room for that.
  glReadPixels(0, 0, framebuffer->width(), framebuffer->height(), format, GL_UNSIGNED_BYTE,
               destination);
  return true;
}

}  // namespace ku3d
