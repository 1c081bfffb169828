#pragma once

namespace ku3d {

// Pixels; truncated to int when handed to OpenGL.
struct Viewport {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

}  // namespace ku3d
