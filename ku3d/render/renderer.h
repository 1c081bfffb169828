#pragma once
// Draws renderables with the OpenGL context of a GLFW window.

#include <cstdint>
#include <memory>
#include <vector>

#include "ku3d/render/renderable.h"
#include "ku3d/render/viewport.h"

struct GLFWwindow;

namespace ku3d {

class Renderer {
 public:
  // The window is not owned; no OpenGL call.
  explicit Renderer(GLFWwindow* window) : window_(window) {}
  virtual ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void create() { initializeGL(); }
  virtual void setViewport(int x, int y, int width, int height);
  virtual void setViewport(const Viewport& viewport);
  // Makes the context current and draws one frame; true when it was drawn.
  virtual bool render();
  // The same renderable is kept once.
  virtual void addRenderable(const std::shared_ptr<Renderable>& renderable);
  virtual void removeRenderable(const std::shared_ptr<Renderable>& renderable);
  bool containsRenderable(const std::shared_ptr<Renderable>& renderable) const;
  // Stored only; frames clear to opaque black.
  virtual void setBackgroundColor(uint32_t rgba) { background_color_ = rgba; }
  virtual Viewport viewport() const { return viewport_; }
  virtual void makeCurrent();
  virtual void doneCurrent();
  // Makes the context current and sets the fixed pipeline state.
  virtual void initializeGL();
  virtual void executeRender();

  const std::vector<std::shared_ptr<Renderable>>& renderables() const { return renderables_; }
  GLFWwindow* window() const { return window_; }
  uint32_t backgroundColor() const { return background_color_; }

 protected:
  // One frame: viewport, clear of whatever framebuffer is bound, renderables.
  void renderFrame();

  Viewport viewport_{0.0f, 0.0f, 1280.0f, 720.0f};
  std::vector<std::shared_ptr<Renderable>> renderables_;
  GLFWwindow* window_;
  uint32_t background_color_ = 0;
};

}  // namespace ku3d
