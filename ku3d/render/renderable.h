#pragma once
// One scene seen by one camera through one viewport; what a renderer draws.

#include <memory>

#include "ku3d/camera/camera.h"
#include "ku3d/render/renderTarget.h"
#include "ku3d/render/scene.h"
#include "ku3d/render/viewport.h"

namespace ku3d {

class Renderer;

class Renderable {
 public:
  // Starts with its own OrthographicCamera(500, 2, 0.1, 1000), deleted with
  // the renderable; a camera or scene given later is not owned.
  Renderable();
  virtual ~Renderable();
  Renderable(const Renderable&) = delete;
  Renderable& operator=(const Renderable&) = delete;

  // Hands the texture to the scene, which owns it from then on.
  virtual void setTexture(AbstractTextureProxy* texture);
  virtual void setCamera(Camera* camera);
  virtual void setScene(Scene* scene);
  virtual void setViewport(const Viewport& viewport);
  virtual void setEnabled(bool enabled);
  // Draws nothing when disabled or when its render target is invalid.
  virtual void render();
  virtual void setRenderer(Renderer* renderer);
  void setRenderTarget(RenderTarget* target) { render_target_ = target; }
  void updateCameraAspect();

  Camera* camera() const { return camera_; }
  Scene* scene() const { return scene_; }
  Viewport viewport() const { return viewport_; }
  bool enabled() const { return enabled_; }
  Renderer* renderer() const { return renderer_; }
  RenderTarget* renderTarget() const { return render_target_; }

 private:
  std::unique_ptr<Camera> own_camera_;
  Camera* camera_;
  Scene* scene_ = nullptr;
  Viewport viewport_{0.0f, 0.0f, 1280.0f, 720.0f};
  bool enabled_ = true;
  Renderer* renderer_ = nullptr;
  RenderTarget* render_target_ = nullptr;
};

}  // namespace ku3d
