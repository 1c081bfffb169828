#pragma once
// One hidden GLFW window with a 3.3 core context shared by every GL test, and
// the small geometry, scene and shaders the tests draw with.

#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ku3d/camera/orthographicCamera.h"
#include "ku3d/material/material.h"
#include "ku3d/render/abstractgeometry.h"
#include "ku3d/render/mesh.h"
#include "ku3d/render/offscreenRenderer.h"
#include "ku3d/render/renderable.h"
#include "ku3d/render/scene.h"

namespace ku3d_test {

struct GlContext {
  GLFWwindow* window = nullptr;
  // Why no usable context could be made; empty when there is one.
  std::string error;
};

// Made on first use: hidden window, 3.3 core forward-compatible context, GLEW,
// one bound vertex array, pack and unpack alignment 1.
const GlContext& sharedContext();

// Why the current context is not OpenGL 3.3 core; empty when it is.
std::string contextProblem();

// Fails (never skips) when there is no context, and starts with a clear error flag.
class GlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  GLFWwindow* window() const { return sharedContext().window; }
};

// Drains the error flag and returns the first error seen.
GLenum takeGlError();

// Log lines go to standard error while alive, so a test can tell the log from
// standard output; both are captured.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  // Ends the capture (once) and keeps both texts.
  void stop();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool running_ = true;
  std::string out_;
  std::string err_;
};

// A width x height plane in the x-z plane at y = 0, u along x and v along z,
// wound so that the blender's camera sees its back (the offscreen renderer
// culls front faces). Counts the fills so tests see what was uploaded again.
class PlaneGeometry : public ku3d::AbstractGeometry {
 public:
  PlaneGeometry(float width, float height) : AbstractGeometry(1, 1), width_(width), height_(height) {}
  void initGeometry() override;
  void initUV() override;

  int geometry_fills = 0;
  int uv_fills = 0;
  // Added to every u on the next fill.
  float u_shift = 0.0f;
  float x_shift = 0.0f;

  GLuint vertexBuffer() const { return vertex_buffer_ ? vertex_buffer_->bufferId() : 0; }
  GLuint texcoordBuffer() const { return texcoord_buffer_ ? texcoord_buffer_->bufferId() : 0; }
  GLuint indexBuffer() const { return index_buffer_ ? index_buffer_->bufferId() : 0; }

 private:
  float width_;
  float height_;
};

// The OpenGL blender's camera over a width x height plane: looking down from
// (0, 10, 0) with up (0, 0, -1) and the vertical axis flipped, so that read-back
// row 0, column 0 is the plane's corner at x = -width/2, z = -height/2.
std::unique_ptr<ku3d::OrthographicCamera> blenderCamera(float width, float height);

// A scene that draws its meshes and counts its frames.
class MeshScene : public ku3d::Scene {
 public:
  MeshScene() : Scene(0, 0) {}
  MeshScene(int width, int height) : Scene(width, height) {}
  void render(ku3d::Camera* camera) override;
  std::vector<ku3d::Mesh*> meshes;
  int frames = 0;
};

// An offscreen renderer made the way the OpenGL blender makes it (front faces
// culled, a viewport of its size), drawing one material over a plane of the
// same size through one renderable with the blender's camera.
class PlaneDrawing {
 public:
  // Creates the material; ok() tells whether it linked.
  PlaneDrawing(GLFWwindow* window, int width, int height, ku3d::Material* material);
  bool ok() const { return ok_; }
  // Renders and reads back in the given format; empty when render reports false.
  std::vector<uint8_t> frame(GLenum format);

  const int width;
  const int height;
  ku3d::OffscreenRenderer renderer;
  // The renderer's own error flag after create (the core profile rejects one hint).
  GLenum create_error = GL_NO_ERROR;
  PlaneGeometry plane;
  ku3d::Mesh mesh;
  MeshScene scene;
  std::unique_ptr<ku3d::OrthographicCamera> camera;
  std::shared_ptr<ku3d::Renderable> renderable;

 private:
  bool ok_ = false;
};

// "ku_vertex", "ku_texcoord" and "modelviewprojectionMat" in, uv out.
extern const char* const kVertexShader;
// Opaque colour of "ku_texture" at uv.
extern const char* const kTextureFragmentShader;

// Bytes of a texture level as GL_BGR, read back with glGetTexImage.
std::vector<uint8_t> textureBytes(GLuint texture, int level, int width, int height);

}  // namespace ku3d_test
