/*
 * Manages one texture name, its storage and its sampling parameters on a fixed unit. Most OpenGL
 * calls here act on whatever is bound to the target, so bind, which also selects the unit, has to
 * run first. The recorded size drives both allocation and upload, and it can change without the
 * storage following.
 */
#include "ku3d/opengl/texture2d.h"

#include <algorithm>

namespace ku3d {

Texture2D::Texture2D(GLenum target, int width, int height, unsigned unit)
    : target_(target),
      unit_(static_cast<int>(unit)),
      width_(width),
      height_(height),
      source_width_(width),
      source_height_(height) {
  glGenTextures(1, &texture_id_);
  if (texture_id_ != 0) configNativeTexture();
}

Texture2D::~Texture2D() {
  if (texture_id_ != 0) {
    glBindTexture(target_, 0);
    glDeleteTextures(1, &texture_id_);
  }
}

void Texture2D::setParameter(GLenum name, GLenum value, GLenum* record) {
  // Affects the texture bound on the active unit; the record keeps the value on this side without
  // a query.
  glTexParameteri(target_, name, static_cast<GLint>(value));
  *record = value;
}

void Texture2D::configNativeTexture() {
  // Everything after this works on the bound texture, so without it another texture would be
  // reconfigured.
  bind();
  mip_levels_ = 1;
  setParameter(GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE, &wrap_s_);
  setParameter(GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE, &wrap_t_);
  setParameter(GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE, &wrap_r_);
  setParameter(GL_TEXTURE_MIN_FILTER, GL_LINEAR, &min_filter_);
  setParameter(GL_TEXTURE_MAG_FILTER, GL_LINEAR, &mag_filter_);
  // No pixels are passed, so the format only has to be a valid pairing; the stored layout comes
  // from internal_format_.
  allocateStorage(GL_BGR, GL_UNSIGNED_BYTE);
  glGenerateMipmap(target_);
}

bool Texture2D::create() {
  // Yields a name only; storage and parameters come from configNativeTexture.
  if (texture_id_ == 0) glGenTextures(1, &texture_id_);
  return texture_id_ != 0;
}

void Texture2D::allocateStorage(GLenum format, GLenum type) {
  for (int level = 0; level < mip_levels_; ++level) {
    glTexImage2D(target_, level, static_cast<GLint>(internal_format_),
                 std::max(width_ >> level, 1), std::max(height_ >> level, 1), 0, format, type,
                 nullptr);
  }
}

void Texture2D::generateMipMaps() { glGenerateMipmap(target_); }

void Texture2D::bind() {
  // The unit is selected first because glBindTexture applies to the active one; it stays active
  // afterwards.
  glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit_));
  glBindTexture(target_, texture_id_);
}

void Texture2D::release() { glBindTexture(target_, 0); }

void Texture2D::setSize(int width, int height, int depth) {
  width_ = width;
  height_ = height;
  depth_ = depth;
}

void Texture2D::destroy() {
  if (texture_id_ == 0) return;
  release();
  glDeleteTextures(1, &texture_id_);
  texture_id_ = 0;
}

void Texture2D::setData(int level, GLenum format, GLenum type, const void* data) {
  if (texture_id_ == 0) glGenTextures(1, &texture_id_);
  if (texture_id_ == 0) return;
  bind();
  glTexSubImage2D(target_, level, 0, 0, std::max(width_ >> level, 1),
                  std::max(height_ >> level, 1), format, type, data);
  // New base pixels make the smaller levels stale, so they are rebuilt from level 0.
  if (level == 0 && mip_levels_ > 0) glGenerateMipmap(target_);
}

void Texture2D::resetSourceSize(int width, int height) {
  // A changed size discards the old name and a fresh one is made below; an equal size keeps the
  // name but still gets its storage and parameters redone.
  if (width != source_width_ || height != source_height_) destroy();
  source_width_ = width;
  source_height_ = height;
  if (texture_id_ == 0) glGenTextures(1, &texture_id_);
  // Must precede configNativeTexture, which allocates from width_ and height_.
  setSize(width, height, 1);
  configNativeTexture();
}

}  // namespace ku3d
