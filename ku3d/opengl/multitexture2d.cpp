/*
 * Owns a row of textures and forwards the texture interface to each of them, so a material can
 * treat the set as one texture. The index in the vector doubles as the texture unit, which is why
 * the order must not change.
 */
#include "ku3d/opengl/multitexture2d.h"

#include <stdexcept>

#include "llog.h"

namespace ku3d {

MultiTexture2D::MultiTexture2D(int count, int width, int height) {
  for (int i = 0; i < count; ++i) {
    textures_.push_back(
        std::make_unique<Texture2D>(GL_TEXTURE_2D, width, height, static_cast<unsigned>(i)));
  }
}

void MultiTexture2D::bind() {
  for (auto& texture : textures_) {
    try {
      texture->bind();
    } catch (const std::exception& e) {
      LLOG(ERROR) << "bind texture error:" << e.what();
      break;
    }
  }
}

void MultiTexture2D::release() {
  for (auto& texture : textures_) texture->release();
}

// The first texture speaks for the whole set, and an empty set reports 0.
int MultiTexture2D::width() const { return textures_.empty() ? 0 : textures_.front()->width(); }

int MultiTexture2D::height() const {
  return textures_.empty() ? 0 : textures_.front()->height();
}

void MultiTexture2D::setSize(int width, int height, int depth) {
  // Changes only the recorded sizes; Texture2D::setSize allocates no storage.
  for (auto& texture : textures_) texture->setSize(width, height, depth);
}

void MultiTexture2D::destroy() {
  for (auto& texture : textures_) texture->destroy();
}

void MultiTexture2D::setDataAt(int index, GLenum format, GLenum type, const void* data) {
  Texture2D* texture = textureAt(index);
  if (texture != nullptr) texture->setData(0, format, type, data);
}

Texture2D* MultiTexture2D::textureAt(int index) const {
  // The range check covers negative values before the cast to size_t would turn them into huge
  // indices.
  if (index < 0 || index >= textureCount()) return nullptr;
  return textures_[static_cast<size_t>(index)].get();
}

}  // namespace ku3d
