#pragma once
// The content of a renderable: a texture of the source size, drawn with a
// camera by the subclass.

#include <GL/glew.h>

#include "ku3d/camera/camera.h"
#include "ku3d/opengl/texture2d.h"

namespace ku3d {

class Scene {
 public:
  Scene(int source_width, int source_height)
      : source_width_(source_width), source_height_(source_height) {}
  virtual ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  virtual void render(Camera* camera) = 0;
  virtual void create();
  // Uploads only into a Texture2D of the source size.
  virtual void setData(GLenum format, GLenum type, const void* data);
  virtual void resetSourceSize(int width, int height);
  virtual void setUpsidedown(bool upside_down) { upside_down_ = upside_down; }
  virtual bool upsidedown() const { return upside_down_; }
  // The scene owns the texture from then on.
  virtual void setTexture(AbstractTextureProxy* texture);
  virtual AbstractTextureProxy* texture() const { return texture_; }

  int sourceWidth() const { return source_width_; }
  int sourceHeight() const { return source_height_; }

 protected:
  AbstractTextureProxy* texture_ = nullptr;
  int source_width_;
  int source_height_;
  bool upside_down_ = false;
};

}  // namespace ku3d
