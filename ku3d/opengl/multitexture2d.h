#pragma once
// A set of textures of one size, texture i on texture unit i, so that one
// shader samples all of them at once.

#include <memory>
#include <vector>

#include "ku3d/opengl/texture2d.h"

namespace ku3d {

class MultiTexture2D : public AbstractTextureProxy {
 public:
  MultiTexture2D(int count, int width, int height);
  ~MultiTexture2D() override = default;

  // Binds every texture in order; the last unit is left active.
  void bind() override;
  void release() override;
  int width() const override;
  int height() const override;
  void setSize(int width, int height, int depth) override;
  void destroy() override;

  int textureCount() const { return static_cast<int>(textures_.size()); }
  // Index outside the set: nothing.
  void setDataAt(int index, GLenum format, GLenum type, const void* data);
  // Null outside the set.
  Texture2D* textureAt(int index) const;

 private:
  std::vector<std::unique_ptr<Texture2D>> textures_;
};

}  // namespace ku3d
