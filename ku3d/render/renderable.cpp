/*
 * Joins a scene, a camera and a viewport into one drawing step. Changing the camera or viewport
 * updates the camera's aspect ratio; render() then binds and, when flagged, clears the render
 * target before the scene draws. Without a target the scene draws into whatever framebuffer is
 * bound.
 */
#include "ku3d/render/renderable.h"

#include <GL/glew.h>

#include "ku3d/camera/orthographicCamera.h"
#include "llog.h"

namespace ku3d {

Renderable::Renderable()
    : own_camera_(std::make_unique<OrthographicCamera>(500.0f, 2.0f, 0.1f, 1000.0f)),
      camera_(own_camera_.get()) {}

Renderable::~Renderable() = default;

void Renderable::setTexture(AbstractTextureProxy* texture) {
  if (scene_ == nullptr) {
    // The texture is not taken over here, so it stays the caller's.
    LLOG(ERROR) << "set texture with no scene attached";
    return;
  }
  scene_->setTexture(texture);
}

void Renderable::setCamera(Camera* camera) {
  camera_ = camera;
  updateCameraAspect();
}

void Renderable::setScene(Scene* scene) { scene_ = scene; }

void Renderable::setViewport(const Viewport& viewport) {
  viewport_ = viewport;
  updateCameraAspect();
}

void Renderable::setEnabled(bool enabled) { enabled_ = enabled; }

void Renderable::setRenderer(Renderer* renderer) { renderer_ = renderer; }

void Renderable::updateCameraAspect() {
  // 1280 by 720 gives about 1.78; the height has to be nonzero.
  if (camera_ != nullptr) camera_->setAspect(viewport_.width / viewport_.height);
}

void Renderable::render() {
  if (!enabled_) return;
  glViewport(static_cast<GLint>(viewport_.x), static_cast<GLint>(viewport_.y),
             static_cast<GLsizei>(viewport_.width), static_cast<GLsizei>(viewport_.height));
  if (render_target_ != nullptr) {
    // Never let the window's own framebuffer stand in for a broken target.
    if (!render_target_->frameBuffer()->bind()) return;
    if (render_target_->needsClear()) {
      const uint32_t c = render_target_->clearColor();
      // For example, 0xFF8000FF becomes red 1.0, green about 0.5, blue 0.0 and alpha 1.0.
      glClearColor(static_cast<float>((c >> 24) & 0xFF) / 255.0f,
                   static_cast<float>((c >> 16) & 0xFF) / 255.0f,
                   static_cast<float>((c >> 8) & 0xFF) / 255.0f,
                   static_cast<float>(c & 0xFF) / 255.0f);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      // Renderables drawn later into the same target add to the picture instead of wiping it.
      render_target_->setNeedsClear(false);
    }
  }
  if (scene_ != nullptr) scene_->render(camera_);
}

}  // namespace ku3d
