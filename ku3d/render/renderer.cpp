/*
 * Draws a list of shared renderables in the order they were added. create() sets the OpenGL state
 * first; render() then makes the context current and goes through the virtual executeRender() to
 * renderFrame(), which subclasses may also call directly.
 */
#include "ku3d/render/renderer.h"

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include <algorithm>

namespace ku3d {

Renderer::~Renderer() { renderables_.clear(); }

void Renderer::setViewport(int x, int y, int width, int height) {
  viewport_ = Viewport{static_cast<float>(x), static_cast<float>(y), static_cast<float>(width),
                       static_cast<float>(height)};
}

void Renderer::setViewport(const Viewport& viewport) { viewport_ = viewport; }

bool Renderer::render() {
  glfwMakeContextCurrent(window_);
  executeRender();
  return true;
}

void Renderer::addRenderable(const std::shared_ptr<Renderable>& renderable) {
  if (containsRenderable(renderable)) return;
  renderable->setRenderer(this);
  renderables_.push_back(renderable);
}

void Renderer::removeRenderable(const std::shared_ptr<Renderable>& renderable) {
  renderables_.erase(std::remove(renderables_.begin(), renderables_.end(), renderable),
                     renderables_.end());
}

bool Renderer::containsRenderable(const std::shared_ptr<Renderable>& renderable) const {
  // Compares the pointers, not what they point to.
  return std::find(renderables_.begin(), renderables_.end(), renderable) != renderables_.end();
}

void Renderer::makeCurrent() {
  // Passing null would detach the thread's current context, so without a window it is left alone.
  if (window_ != nullptr) glfwMakeContextCurrent(window_);
}

// A context can be current on one thread at a time; this frees it for another.
void Renderer::doneCurrent() { glfwMakeContextCurrent(nullptr); }

void Renderer::initializeGL() {
  glfwMakeContextCurrent(window_);
  glEnable(GL_BLEND);
  // Expects colours already multiplied by alpha: 0.5 with alpha 0.5 over 0.2 gives 0.5 + 0.5 * 0.2
  // = 0.6.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_CULL_FACE);
  glEnable(GL_MULTISAMPLE);
  glCullFace(GL_BACK);
  // The point-smooth hint is not in the core profile and raises
  // GL_INVALID_ENUM; the caller reads the error flag.
  glHint(GL_POINT_SMOOTH_HINT, GL_NICEST);
  glHint(GL_POLYGON_SMOOTH_HINT, GL_NICEST);
}

void Renderer::executeRender() { renderFrame(); }

void Renderer::renderFrame() {
  glViewport(static_cast<GLint>(viewport_.x), static_cast<GLint>(viewport_.y),
             static_cast<GLsizei>(viewport_.width), static_cast<GLsizei>(viewport_.height));
  // Set again each frame because a renderable may have changed it to clear its target.
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  for (auto& renderable : renderables_) renderable->render();
}

}  // namespace ku3d
