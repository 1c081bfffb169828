#include "GlTestSupport.h"
#include "ku3d/render/offscreenRenderer.h"
#include "ku3d/render/renderTarget.h"
#include "ku3d/render/renderable.h"

namespace ku3d_test {
namespace {

using ku3d::OffscreenRenderer;
using ku3d::Renderable;

class RendererTest : public GlTest {
 protected:
  // An offscreen renderer made the way the OpenGL blender makes it.
  std::unique_ptr<OffscreenRenderer> makeRenderer(int width, int height) {
    auto renderer = std::make_unique<OffscreenRenderer>(window(), width, height, true);
    renderer->create();
    create_error_ = takeGlError();
    renderer->setViewport(ku3d::Viewport{0.0f, 0.0f, static_cast<float>(width),
                                         static_cast<float>(height)});
    return renderer;
  }
  GLenum create_error_ = GL_NO_ERROR;
};

// A 2 x 2 image, top row first: red, green / blue, white (BGR bytes).
const std::vector<uint8_t> kFourColours = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255};

// The four-colour image on a plane seen by the blender's camera.
struct TexturedPlane {
  TexturedPlane(int width, int height)
      : texture(GL_TEXTURE_2D, 2, 2, 0),
        material(kVertexShader, kTextureFragmentShader, &texture),
        plane(static_cast<float>(width), static_cast<float>(height)),
        mesh(&material, &plane),
        camera(blenderCamera(static_cast<float>(width), static_cast<float>(height))) {
    texture.setData(0, GL_BGR, GL_UNSIGNED_BYTE, kFourColours.data());
    ok = material.create() && mesh.create();
    scene.meshes.push_back(&mesh);
  }
  ku3d::Texture2D texture;
  ku3d::Material material;
  PlaneGeometry plane;
  ku3d::Mesh mesh;
  std::unique_ptr<ku3d::OrthographicCamera> camera;
  MeshScene scene;
  bool ok = false;
};

std::vector<uint8_t> pixelAt(const std::vector<uint8_t>& frame, int width, int row, int column) {
  const auto* p = &frame[(static_cast<size_t>(row) * width + column) * 3];
  return std::vector<uint8_t>(p, p + 3);
}

TEST_F(RendererTest, TheBlenderStateIsSetIncludingTheHintTheCoreProfileRejects) {
  auto renderer = makeRenderer(4, 4);
  EXPECT_EQ(create_error_, static_cast<GLenum>(GL_INVALID_ENUM));
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  GLint cull = 0;
  glGetIntegerv(GL_CULL_FACE_MODE, &cull);
  EXPECT_EQ(cull, GL_FRONT);
  ASSERT_NE(renderer->renderTarget(), nullptr);
  EXPECT_TRUE(renderer->isTargetValid());
  EXPECT_EQ(renderer->renderTarget()->frameBuffer()->format().samples, 0);
  EXPECT_EQ(renderer->renderTarget()->clearColor(), 0x000000FFu);
}

TEST_F(RendererTest, ARenderableWithoutASceneReadsBackBlackAtEveryViewportSize) {
  auto renderer = makeRenderer(1920, 960);
  auto renderable = std::make_shared<Renderable>();
  renderer->addRenderable(renderable);
  renderable->setViewport(renderer->viewport());
  std::vector<uint8_t> frame(1920 * 960 * 3, 0xAB);
  ASSERT_TRUE(renderer->render(frame.data(), GL_BGR));
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), static_cast<long>(frame.size()));

  renderer->setViewport(ku3d::Viewport{0.0f, 0.0f, 3840.0f, 1920.0f});
  renderable->setViewport(renderer->viewport());
  std::vector<uint8_t> large(3840 * 1920 * 3, 0xAB);
  ASSERT_TRUE(renderer->render(large.data(), GL_BGR));
  const ku3d::OpenGLFrameBufferObject* framebuffer = renderer->renderTarget()->frameBuffer();
  EXPECT_EQ(framebuffer->width(), 3840);
  EXPECT_EQ(framebuffer->height(), 1920);
  EXPECT_EQ(framebuffer->format().internal_format, static_cast<GLenum>(GL_RGB));
  EXPECT_EQ(std::count(large.begin(), large.end(), 0), static_cast<long>(large.size()));
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RendererTest, ARenderableIsAddedOnceAndGetsTheRendererAndItsTarget) {
  auto renderer = makeRenderer(8, 4);
  auto renderable = std::make_shared<Renderable>();
  renderer->addRenderable(renderable);
  renderer->addRenderable(renderable);
  EXPECT_EQ(renderer->renderables().size(), 1u);
  EXPECT_TRUE(renderer->containsRenderable(renderable));
  EXPECT_EQ(renderable->renderer(), renderer.get());
  EXPECT_EQ(renderable->renderTarget(), renderer->renderTarget());
  renderer->removeRenderable(renderable);
  EXPECT_FALSE(renderer->containsRenderable(renderable));
}

TEST_F(RendererTest, ARenderablesCameraAspectFollowsItsViewport) {
  auto renderable = std::make_shared<Renderable>();
  ku3d::Camera camera(1.0f, glm::vec3(0.0f, 1.0f, 0.0f), 0.1f, 10.0f);
  renderable->setCamera(&camera);
  EXPECT_FLOAT_EQ(camera.aspect(), 1280.0f / 720.0f);
  renderable->setViewport(ku3d::Viewport{0.0f, 0.0f, 1920.0f, 960.0f});
  EXPECT_FLOAT_EQ(camera.aspect(), 2.0f);
  EXPECT_EQ(renderable->camera(), &camera);
}

TEST_F(RendererTest, TheTopLeftOfTheImageLandsAtRowZeroColumnZero) {
  constexpr int kWidth = 8;
  constexpr int kHeight = 4;
  auto renderer = makeRenderer(kWidth, kHeight);
  TexturedPlane content(kWidth, kHeight);
  ASSERT_TRUE(content.ok);
  auto renderable = std::make_shared<Renderable>();
  renderer->addRenderable(renderable);
  renderable->setScene(&content.scene);
  renderable->setCamera(content.camera.get());
  renderable->setViewport(renderer->viewport());
  std::vector<uint8_t> frame(kWidth * kHeight * 3, 0xAB);
  ASSERT_TRUE(renderer->render(frame.data(), GL_BGR));
  const auto colour = [](int index) {
    return std::vector<uint8_t>(kFourColours.begin() + index * 3,
                                kFourColours.begin() + index * 3 + 3);
  };
  EXPECT_EQ(pixelAt(frame, kWidth, 0, 0), colour(0));
  EXPECT_EQ(pixelAt(frame, kWidth, 0, kWidth - 1), colour(1));
  EXPECT_EQ(pixelAt(frame, kWidth, kHeight - 1, 0), colour(2));
  EXPECT_EQ(pixelAt(frame, kWidth, kHeight - 1, kWidth - 1), colour(3));
  EXPECT_EQ(content.scene.frames, 1);

  // The next frame is drawn over a cleared target, not over the last one.
  content.plane.x_shift = kWidth / 2.0f;
  content.plane.invalidateGeometry();
  ASSERT_TRUE(renderer->render(frame.data(), GL_BGR));
  EXPECT_EQ(pixelAt(frame, kWidth, 0, 0), std::vector<uint8_t>({0, 0, 0}));
  EXPECT_EQ(pixelAt(frame, kWidth, 0, kWidth / 2 - 1), std::vector<uint8_t>({0, 0, 0}));
  EXPECT_EQ(pixelAt(frame, kWidth, 0, kWidth / 2), colour(0));
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RendererTest, ADisabledRenderableDrawsNothing) {
  auto renderer = makeRenderer(8, 4);
  TexturedPlane content(8, 4);
  ASSERT_TRUE(content.ok);
  auto renderable = std::make_shared<Renderable>();
  renderer->addRenderable(renderable);
  renderable->setScene(&content.scene);
  renderable->setCamera(content.camera.get());
  renderable->setViewport(renderer->viewport());
  renderable->setEnabled(false);
  std::vector<uint8_t> frame(8 * 4 * 3, 0xAB);
  ASSERT_TRUE(renderer->render(frame.data(), GL_BGR));
  EXPECT_EQ(content.scene.frames, 0);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), static_cast<long>(frame.size()));
}

TEST_F(RendererTest, AMultisampledTargetIsReadThroughItsResolveFramebuffer) {
  constexpr int kWidth = 8;
  constexpr int kHeight = 4;
  glEnable(GL_CULL_FACE);
  glCullFace(GL_FRONT);
  TexturedPlane content(kWidth, kHeight);
  ASSERT_TRUE(content.ok);
  ku3d::OpenGLFrameBufferObjectFormat format;
  format.samples = 2;
  ku3d::RenderTarget target(kWidth, kHeight, format);
  ASSERT_TRUE(target.isValid());
  EXPECT_GE(target.frameBuffer()->format().samples, 2);
  Renderable renderable;
  renderable.setRenderTarget(&target);
  renderable.setScene(&content.scene);
  renderable.setCamera(content.camera.get());
  renderable.setViewport(ku3d::Viewport{0.0f, 0.0f, kWidth, kHeight});

  for (int frame_index = 0; frame_index < 2; ++frame_index) {
    SCOPED_TRACE(frame_index);
    renderable.render();
    target.prepareForRead();
    const ku3d::OpenGLFrameBufferObject* resolve = target.resolveFrameBuffer();
    ASSERT_NE(resolve, nullptr);
    EXPECT_EQ(resolve->format().samples, 0);
    EXPECT_EQ(resolve->width(), kWidth);
    EXPECT_EQ(resolve->height(), kHeight);
    EXPECT_TRUE(resolve->isBound());
    std::vector<uint8_t> frame(kWidth * kHeight * 3, 0xAB);
    glReadPixels(0, 0, kWidth, kHeight, GL_BGR, GL_UNSIGNED_BYTE, frame.data());
    EXPECT_EQ(pixelAt(frame, kWidth, 0, 0), std::vector<uint8_t>(kFourColours.begin(),
                                                                 kFourColours.begin() + 3));
  }
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RendererTest, AnInvalidTargetDrawsNothingAndReportsFalse) {
  std::unique_ptr<OffscreenRenderer> renderer;
  CapturedOutput output;
  renderer = makeRenderer(0, 0);
  output.stop();
  EXPECT_NE(output.err().find("create fbo failed"), std::string::npos) << output.err();
  EXPECT_FALSE(renderer->isTargetValid());
  TexturedPlane content(8, 4);
  auto renderable = std::make_shared<Renderable>();
  renderer->addRenderable(renderable);
  renderable->setScene(&content.scene);
  renderable->setCamera(content.camera.get());
  std::vector<uint8_t> frame(16, 0xAB);
  EXPECT_FALSE(renderer->render(frame.data(), GL_BGR));
  EXPECT_FALSE(renderer->render());
  EXPECT_EQ(frame, std::vector<uint8_t>(16, 0xAB));
  EXPECT_EQ(content.scene.frames, 0);
  // A renderable drawing straight into the broken target draws nothing either.
  renderable->render();
  EXPECT_EQ(content.scene.frames, 0);
}

}  // namespace
}  // namespace ku3d_test
