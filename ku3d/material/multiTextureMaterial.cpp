/*
 * Feeds a set of textures to one shader by pointing each sampler uniform at a texture unit. The
 * value written for a sampler is its own index, which matches MultiTexture2D placing texture i on
 * unit i.
 */
#include "ku3d/material/multiTextureMaterial.h"

#include <stdexcept>
#include <string>

namespace ku3d {

MultiTextureMaterial::MultiTextureMaterial(const std::string& vertex_path,
                                           const std::string& fragment_path)
    : Material(vertex_path, fragment_path) {}

MultiTextureMaterial::MultiTextureMaterial(const std::string& vertex_source,
                                           const std::string& fragment_source,
                                           MultiTexture2D* textures)
    : Material(vertex_source, fragment_source, nullptr), textures_(textures) {}

void MultiTextureMaterial::setTexture(AbstractTextureProxy* texture) {
  auto* set = dynamic_cast<MultiTexture2D*>(texture);
  // The check comes before both assignments, so a rejected texture leaves the base and textures_
  // on the same set. A null argument fails the cast too and throws.
  if (set == nullptr) throw std::invalid_argument("multiTexture material needs a multitexture2d");
  Material::setTexture(set);
  textures_ = set;
}

void MultiTextureMaterial::applyShaderUniformValue() {
  Material::applyShaderUniformValue();
  if (textures_ == nullptr) return;
  for (int i = 0; i < textures_->textureCount(); ++i) {
    const std::string name = "sampler" + std::to_string(i);
    const int location = program_->uniformLocation(name.c_str());
    // A location of -1 means that the linked program has no such active uniform, so a shader may
    // use fewer samplers than the set holds.
    if (location != -1) glUniform1i(location, i);
  }
}

}  // namespace ku3d
