#pragma once

#include "ku3d/material/material.h"
#include "ku3d/opengl/multitexture2d.h"

namespace ku3d {

// A material over a texture set: sampler "sampler<i>" reads texture i.
class MultiTextureMaterial : public Material {
 public:
  MultiTextureMaterial(const std::string& vertex_path, const std::string& fragment_path);
  // The base texture stays null until setTexture; the set is not owned.
  MultiTextureMaterial(const std::string& vertex_source, const std::string& fragment_source,
                       MultiTexture2D* textures);

  // Throws std::invalid_argument, changing nothing, for anything but a set.
  void setTexture(AbstractTextureProxy* texture) override;
  void applyShaderUniformValue() override;

  MultiTexture2D* textures() const { return textures_; }

 private:
  MultiTexture2D* textures_ = nullptr;
};

}  // namespace ku3d
