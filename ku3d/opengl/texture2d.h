#pragma once
// Textures of the scene engine: the interface materials and scenes hold, and
// one 2D texture bound on a fixed texture unit.

#include <GL/glew.h>

namespace ku3d {

class AbstractTextureProxy {
 public:
  virtual ~AbstractTextureProxy() = default;
  virtual void bind() = 0;
  virtual void release() = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual void setSize(int width, int height, int depth) = 0;
  virtual void destroy() = 0;
};

class Texture2D : public AbstractTextureProxy {
 public:
  // Makes the texture with GL_RGB storage of the given size, left bound on its
  // unit.
  Texture2D(GLenum target, int width, int height, unsigned unit);
  ~Texture2D() override;
  Texture2D(const Texture2D&) = delete;
  Texture2D& operator=(const Texture2D&) = delete;

  void configNativeTexture();
  bool create();
  void allocateStorage(GLenum format, GLenum type);
  void generateMipMaps();

  void bind() override;
  // Unbinds the target on whichever unit is active.
  void release() override;
  int width() const override { return width_; }
  int height() const override { return height_; }
  void setSize(int width, int height, int depth) override;
  void destroy() override;

  // Replaces a whole level; rows are read with the context's unpack alignment.
  void setData(int level, GLenum format, GLenum type, const void* data);
  // New storage of the given size, without data.
  void resetSourceSize(int width, int height);

  GLuint textureId() const { return texture_id_; }
  GLenum target() const { return target_; }
  int unit() const { return unit_; }
  int mipLevels() const { return mip_levels_; }

 private:
  void setParameter(GLenum name, GLenum value, GLenum* record);

  GLuint texture_id_ = 0;
  GLenum target_;
  GLenum internal_format_ = GL_RGB;
  GLenum wrap_s_ = GL_CLAMP_TO_EDGE;
  GLenum wrap_t_ = GL_CLAMP_TO_EDGE;
  GLenum wrap_r_ = GL_CLAMP_TO_EDGE;
  GLenum min_filter_ = GL_LINEAR;
  GLenum mag_filter_ = GL_LINEAR;
  int unit_;
  int mip_levels_ = 1;
  int width_;
  int height_;
  int depth_ = 1;
  int source_width_;
  int source_height_;
};

}  // namespace ku3d
