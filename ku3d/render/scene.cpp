/*
 * Owns one texture for a subclass to draw, and deletes it when another replaces it or the scene
 * ends.
 */
#include "ku3d/render/scene.h"

namespace ku3d {

Scene::~Scene() { delete texture_; }

void Scene::create() {
  setTexture(new Texture2D(GL_TEXTURE_2D, source_width_, source_height_, 0));
}

void Scene::setData(GLenum format, GLenum type, const void* data) {
  // The cast also gives null when no texture is set yet, so data sent that early is dropped.
  auto* texture = dynamic_cast<Texture2D*>(texture_);
  if (texture == nullptr || texture->width() != source_width_ ||
      texture->height() != source_height_) {
    return;
  }
  texture->setData(0, format, type, data);
}

void Scene::resetSourceSize(int width, int height) {
  if (width == source_width_ && height == source_height_) return;
  if (auto* texture = dynamic_cast<Texture2D*>(texture_)) texture->resetSourceSize(width, height);
  source_width_ = width;
  source_height_ = height;
}

// Passing the current texture again keeps it; passing null deletes it and leaves none.
void Scene::setTexture(AbstractTextureProxy* texture) {
  // A texture given before is owned too; do not leave it behind.
  if (texture_ != texture) delete texture_;
  texture_ = texture;
}

}  // namespace ku3d
