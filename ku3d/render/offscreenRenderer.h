#pragma once
// Draws into an offscreen render target of the viewport size and reads the
// finished frame back into memory.

#include <memory>

#include "ku3d/render/renderTarget.h"
#include "ku3d/render/renderer.h"

namespace ku3d {

class OffscreenRenderer : public Renderer {
 public:
  OffscreenRenderer(GLFWwindow* window, int width, int height, bool cull_front);
  ~OffscreenRenderer() override;

  // The base state, front-face culling when asked, and a single-sampled GL_RGB
  // target of the viewport size.
  void initializeGL() override;
  // A new size re-makes the target at the next render.
  void setViewport(int x, int y, int width, int height) override;
  void setViewport(const Viewport& viewport) override;
  void addRenderable(const std::shared_ptr<Renderable>& renderable) override;
  // False, drawing nothing, while the target is missing or invalid.
  bool render() override;
  void executeRender() override;
  // Renders and reads the frame back with glReadPixels (rows bottom-up, padded
  // to the pack alignment); false, with nothing read, on an invalid target.
  virtual bool render(void* destination, GLenum format);

  bool isTargetValid() const { return render_target_ && render_target_->isValid(); }
  RenderTarget* renderTarget() const { return render_target_.get(); }
  void invalidateRenderTarget() { render_target_dirty_ = true; }
  void updateRenderTarget();

 private:
  bool render_target_dirty_ = false;
  std::unique_ptr<RenderTarget> render_target_;
  bool cull_front_;
};

}  // namespace ku3d
