/*
 * Makes the hidden GL context the tests share and gives them a small drawing set-up whose pixels
 * can be predicted. sharedContext() builds the context once, and GlTest::SetUp makes it current
 * again and resets pipeline state before a test body runs. PlaneDrawing then ties a renderer,
 * plane, mesh, scene and camera together, and frame() renders them into a byte buffer. Errors are
 * drained at the end of set-up, so what a test reads from takeGlError() comes from its own calls.
 */
#include "GlTestSupport.h"

#include <sstream>

#include "llog.h"

namespace ku3d_test {

namespace {

// The window is stored only after the last step, so a non-null window means that everything
// succeeded; on an early return, error holds the reason.
GlContext makeContext() {
  GlContext context;
  if (glfwInit() != GLFW_TRUE) {
    context.error = "glfwInit failed (no X display? run under xvfb-run -a)";
    return context;
  }
  // Hints apply to windows created after them, so they must come before glfwCreateWindow.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(64, 64, "ku3d tests", nullptr, nullptr);
  if (window == nullptr) {
    context.error = "no OpenGL 3.3 core context could be made";
    return context;
  }
  glfwMakeContextCurrent(window);
  // Core profiles need the experimental path to load every entry point.
  glewExperimental = GL_TRUE;
  const GLenum glew = glewInit();
  if (glew != GLEW_OK) {
    context.error = std::string("glewInit failed: ") +
                    reinterpret_cast<const char*>(glewGetErrorString(glew));
    return context;
  }
  // glewInit asks for GL_EXTENSIONS the old way, which a core profile rejects.
  takeGlError();
  context.error = contextProblem();
  if (!context.error.empty()) return context;
  // Core profiles draw nothing without a bound vertex array.
  GLuint vertex_array = 0;
  glGenVertexArrays(1, &vertex_array);
  glBindVertexArray(vertex_array);
  // Rows of three-byte pixels are read and written without padding. At the default alignment of 4,
  // a row of 2 pixels would take 8 bytes instead of 6.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  context.window = window;
  return context;
}

}  // namespace

std::string contextProblem() {
  GLint major = 0;
  GLint minor = 0;
  GLint profile = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  // Newer versions pass as well: 4.1 gives 41, while 3.2 gives 32 and fails. If the queries fail,
  // the zeros stay and are reported.
  if (major * 10 + minor >= 33 && (profile & GL_CONTEXT_CORE_PROFILE_BIT) != 0) return "";
  std::ostringstream text;
  text << "context is " << major << "." << minor << " with profile mask " << profile
       << ", not 3.3 core";
  return text.str();
}

// The static keeps a failure too: context creation is not tried again, and later tests report the
// same error.
const GlContext& sharedContext() {
  static const GlContext context = makeContext();
  return context;
}

void GlTest::SetUp() {
  const GlContext& context = sharedContext();
  // A fatal failure in SetUp keeps the test body from running without a context.
  ASSERT_NE(context.window, nullptr) << context.error;
  glfwMakeContextCurrent(context.window);
  // A renderer made by an earlier test leaves its pipeline state behind.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(0);
  takeGlError();
}

GLenum takeGlError() {
  GLenum first = GL_NO_ERROR;
  // GL can hold several error flags and glGetError clears one per call, so the loop runs until
  // none is left.
  for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
    if (first == GL_NO_ERROR) first = error;
  }
  return first;
}

// googletest allows one capture of a stream at a time, so two of these objects must not be running
// together.
CapturedOutput::CapturedOutput() {
  vlq::log_to_stderr = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
}

CapturedOutput::~CapturedOutput() { stop(); }

void CapturedOutput::stop() {
  // The destructor calls stop() again after an explicit call, and a finished capture must not be
  // fetched twice.
  if (!running_) return;
  running_ = false;
  fflush(stdout);
  fflush(stderr);
  out_ = testing::internal::GetCapturedStdout();
  err_ = testing::internal::GetCapturedStderr();
  vlq::log_to_stderr = false;
}

void PlaneGeometry::initGeometry() {
  ++geometry_fills;
  const float x0 = -width_ / 2 + x_shift;
  const float x1 = width_ / 2 + x_shift;
  const float z0 = -height_ / 2;
  const float z1 = height_ / 2;
  vertices_ = {x0, 0, z0, x1, 0, z0, x1, 0, z1, x0, 0, z1};
  // Both triangles run counterclockwise seen from above. The camera's vertical flip makes them
  // clockwise on screen, which is what turns them into back faces.
  indices_ = {0, 2, 1, 0, 3, 2};
}

// Same corner order as the vertices: u = 0, v = 0 belongs to (x0, z0).
void PlaneGeometry::initUV() {
  ++uv_fills;
  texcoords_ = {0 + u_shift, 0, 1 + u_shift, 0, 1 + u_shift, 1, 0 + u_shift, 1};
}

std::unique_ptr<ku3d::OrthographicCamera> blenderCamera(float width, float height) {
  auto camera = std::make_unique<ku3d::OrthographicCamera>(500.0f, 2.0f, 0.1f, 1000.0f);
  // Replaces the bounds from the constructor, leaving its depth range of 0.1 to 1000, which holds
  // the plane 10 below the eye. A 4 x 2 plane gets -2, 2, 1, -1.
  camera->setProjection(-width / 2, width / 2, height / 2, -height / 2);
  camera->setPosition(glm::vec3(0.0f, 10.0f, 0.0f));
  camera->setViewCenter(glm::vec3(0.0f, 0.0f, 0.0f));
  camera->setUpVector(glm::vec3(0.0f, 0.0f, -1.0f));
  return camera;
}

void MeshScene::render(ku3d::Camera* camera) {
  ++frames;
  for (ku3d::Mesh* mesh : meshes) mesh->render(camera);
}

// Members are built in the order the class declares them, so plane exists before mesh takes its
// address. The material stays the caller's.
PlaneDrawing::PlaneDrawing(GLFWwindow* window, int width, int height, ku3d::Material* material)
    : width(width),
      height(height),
      renderer(window, width, height, true),
      plane(static_cast<float>(width), static_cast<float>(height)),
      mesh(material, &plane),
      camera(blenderCamera(static_cast<float>(width), static_cast<float>(height))),
      renderable(std::make_shared<ku3d::Renderable>()) {
  renderer.create();
  // Takes the errors of create() out of the flag so that they are not blamed on later calls.
  create_error = takeGlError();
  renderer.setViewport(
      ku3d::Viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)});
  // The mesh is created only if the material was.
  ok_ = material->create() && mesh.create();
  scene.meshes.push_back(&mesh);
  renderer.addRenderable(renderable);
  renderable->setScene(&scene);
  renderable->setCamera(camera.get());
  renderable->setViewport(renderer.viewport());
}

// Three bytes per pixel, so the format must have three components, such as GL_RGB or GL_BGR. The
// 0xAB fill makes bytes that were never written stand out.
std::vector<uint8_t> PlaneDrawing::frame(GLenum format) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3, 0xAB);
  if (!renderer.render(pixels.data(), format)) return {};
  return pixels;
}

// The text starts right after the parenthesis because #version must come before anything but
// blanks and comments.
const char* const kVertexShader = R"(#version 330 core
in vec3 ku_vertex;
in vec2 ku_texcoord;
uniform mat4 modelviewprojectionMat;
out vec2 uv;
void main() {
  uv = ku_texcoord;
  gl_Position = modelviewprojectionMat * vec4(ku_vertex, 1.0);
}
)";

const char* const kTextureFragmentShader = R"(#version 330 core
in vec2 uv;
uniform sampler2D ku_texture;
out vec4 color;
void main() {
  color = vec4(texture(ku_texture, uv).rgb, 1.0);
}
)";

// The size must be that of the level asked for, since glGetTexImage is not told how large the
// buffer is. The texture stays bound.
std::vector<uint8_t> textureBytes(GLuint texture, int level, int width, int height) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 3, 0);
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexImage(GL_TEXTURE_2D, level, GL_BGR, GL_UNSIGNED_BYTE, bytes.data());
  return bytes;
}

}  // namespace ku3d_test
