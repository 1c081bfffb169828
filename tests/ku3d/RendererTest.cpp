/*
 * Renders into small and large offscreen targets and compares the bytes read back with known
 * colours. The drawing cases put a 2 x 2 image on a plane, fetch a BGR frame without row padding
 * and look at single pixels; the others query the renderer, the renderable, the camera or OpenGL's
 * own state. A renderable without a scene still gives a full frame, cleared to black. OpenGL keeps
 * an error until it is read, so a case that provokes one has to take it.
 */
#include "GlTestSupport.h"
#include "ku3d/render/offscreenRenderer.h"
#include "ku3d/render/renderTarget.h"
#include "ku3d/render/renderable.h"

namespace ku3d_test {
namespace {

using ku3d::OffscreenRenderer;
using ku3d::Renderable;

class RendererTest : public GlTest {};

// A 2 x 2 image, top row first: red, green / blue, white (BGR bytes).
const std::vector<uint8_t> kFourColours = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255};

// The index counts pixels in reading order, 0 to 3, at three bytes each. colour(2) copies bytes 6
// to 8, which are 255, 0, 0: blue in BGR order.
std::vector<uint8_t> colour(int index) {
  return std::vector<uint8_t>(kFourColours.begin() + index * 3,
                              kFourColours.begin() + index * 3 + 3);
}

const std::vector<uint8_t> kBlack = {0, 0, 0};

// The four-colour image drawn over the whole target.
struct FourColourDrawing {
  FourColourDrawing(GLFWwindow* window, int width, int height)
      : texture(GL_TEXTURE_2D, 2, 2, 0),
        material(kVertexShader, kTextureFragmentShader, &texture),
        drawing(window, width, height, &material) {
    // The rows are 2 * 3 = 6 bytes with no padding. An upload that assumed rows aligned to four
    // bytes would read 14 bytes from this 12-byte image.
    texture.setData(0, GL_BGR, GL_UNSIGNED_BYTE, kFourColours.data());
  }
  // Members are initialised in declaration order: material takes the address of texture, and
  // drawing the address of material, so this order must stay.
  ku3d::Texture2D texture;
  ku3d::Material material;
  PlaneDrawing drawing;
};

// Expects three bytes per pixel and no row padding. With width 8, row 3 and column 7 the pixel
// starts at byte (3 * 8 + 7) * 3 = 93.
std::vector<uint8_t> pixelAt(const std::vector<uint8_t>& frame, int width, int row, int column) {
  const auto* p = &frame[(static_cast<size_t>(row) * width + column) * 3];
  return std::vector<uint8_t>(p, p + 3);
}

// Also true for an empty frame, so the caller must know that the frame holds pixels.
bool allZero(const std::vector<uint8_t>& frame) {
  return std::all_of(frame.begin(), frame.end(), [](uint8_t v) { return v == 0; });
}

TEST_F(RendererTest, TheBlenderStateIsSetIncludingTheHintTheCoreProfileRejects) {
  OffscreenRenderer renderer(window(), 4, 4, true);
  renderer.create();
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_INVALID_ENUM));
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  GLint cull = 0;
  glGetIntegerv(GL_CULL_FACE_MODE, &cull);
  EXPECT_EQ(cull, GL_FRONT);
  ASSERT_NE(renderer.renderTarget(), nullptr);
  EXPECT_TRUE(renderer.isTargetValid());
  EXPECT_EQ(renderer.renderTarget()->frameBuffer()->format().samples, 0);
  EXPECT_EQ(renderer.renderTarget()->clearColor(), 0x000000FFu);
  // Stored only: frames still clear to black.
  renderer.setBackgroundColor(0xFF0000FFu);
  EXPECT_EQ(renderer.backgroundColor(), 0xFF0000FFu);
}

TEST_F(RendererTest, ARenderableWithoutASceneReadsBackBlackAtEveryViewportSize) {
  OffscreenRenderer renderer(window(), 1920, 960, true);
  renderer.create();
  renderer.setBackgroundColor(0xFF0000FFu);
  renderer.setViewport(ku3d::Viewport{0.0f, 0.0f, 1920.0f, 960.0f});
  auto renderable = std::make_shared<Renderable>();
  renderer.addRenderable(renderable);
  renderable->setViewport(renderer.viewport());
  // The filler is not zero, so an all-zero frame proves that render() wrote every byte.
  std::vector<uint8_t> frame(1920 * 960 * 3, 0xAB);
  ASSERT_TRUE(renderer.render(frame.data(), GL_BGR));
  EXPECT_TRUE(allZero(frame));

  // Twice the constructor's size in both directions: the target has to grow with the viewport,
  // which the framebuffer's width and height confirm after the render.
  renderer.setViewport(ku3d::Viewport{0.0f, 0.0f, 3840.0f, 1920.0f});
  renderable->setViewport(renderer.viewport());
  std::vector<uint8_t> large(3840 * 1920 * 3, 0xAB);
  ASSERT_TRUE(renderer.render(large.data(), GL_BGR));
  const ku3d::OpenGLFrameBufferObject* framebuffer = renderer.renderTarget()->frameBuffer();
  EXPECT_EQ(framebuffer->width(), 3840);
  EXPECT_EQ(framebuffer->height(), 1920);
  EXPECT_EQ(framebuffer->format().internal_format, static_cast<GLenum>(GL_RGB));
  EXPECT_TRUE(allZero(large));
  takeGlError();  // the core profile rejects the point-smooth hint
}

TEST_F(RendererTest, ARenderableIsAddedOnceAndGetsTheRendererAndItsTarget) {
  OffscreenRenderer renderer(window(), 8, 4, true);
  renderer.create();
  auto renderable = std::make_shared<Renderable>();
  renderer.addRenderable(renderable);
  // The second add of the same pointer must leave one entry, so a single remove is enough to take
  // it out again.
  renderer.addRenderable(renderable);
  EXPECT_EQ(renderer.renderables().size(), 1u);
  EXPECT_TRUE(renderer.containsRenderable(renderable));
  EXPECT_EQ(renderable->renderer(), &renderer);
  EXPECT_EQ(renderable->renderTarget(), renderer.renderTarget());
  renderer.removeRenderable(renderable);
  EXPECT_FALSE(renderer.containsRenderable(renderable));
}

TEST_F(RendererTest, ARenderablesCameraAspectFollowsItsViewport) {
  auto renderable = std::make_shared<Renderable>();
  ku3d::Camera camera(1.0f, glm::vec3(0.0f, 1.0f, 0.0f), 0.1f, 10.0f);
  renderable->setCamera(&camera);
  // No viewport has been set yet, so this ratio comes from the renderable's default one, applied
  // as soon as the camera is attached.
  EXPECT_FLOAT_EQ(camera.aspect(), 1280.0f / 720.0f);
  renderable->setViewport(ku3d::Viewport{0.0f, 0.0f, 1920.0f, 960.0f});
  EXPECT_FLOAT_EQ(camera.aspect(), 2.0f);
  EXPECT_EQ(renderable->camera(), &camera);
}

TEST_F(RendererTest, TheTopLeftOfTheImageLandsAtRowZeroColumnZero) {
  constexpr int kWidth = 8;
  constexpr int kHeight = 4;
  // On an 8 x 4 target each image pixel covers a block of 4 x 2, and the four corners lie furthest
  // from the edges between colours.
  FourColourDrawing content(window(), kWidth, kHeight);
  PlaneDrawing& drawing = content.drawing;
  ASSERT_TRUE(drawing.ok());
  std::vector<uint8_t> frame = drawing.frame(GL_BGR);
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(pixelAt(frame, kWidth, 0, 0), colour(0));
  EXPECT_EQ(pixelAt(frame, kWidth, 0, kWidth - 1), colour(1));
  EXPECT_EQ(pixelAt(frame, kWidth, kHeight - 1, 0), colour(2));
  EXPECT_EQ(pixelAt(frame, kWidth, kHeight - 1, kWidth - 1), colour(3));
  EXPECT_EQ(drawing.scene.frames, 1);

  // The next frame is drawn over a cleared target, not over the last one.
  drawing.plane.x_shift = kWidth / 2.0f;
  // x_shift is a plain field, so the plane has to be told that its geometry is out of date.
  drawing.plane.invalidateGeometry();
  frame = drawing.frame(GL_BGR);
  ASSERT_FALSE(frame.empty());
  // With a shift of 4 the plane starts at column 4. Columns 0 and 3 show the cleared target, and
  // column 4 now has the image's left edge, red.
  EXPECT_EQ(pixelAt(frame, kWidth, 0, 0), kBlack);
  EXPECT_EQ(pixelAt(frame, kWidth, 0, kWidth / 2 - 1), kBlack);
  EXPECT_EQ(pixelAt(frame, kWidth, 0, kWidth / 2), colour(0));
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RendererTest, ADisabledRenderableDrawsNothing) {
  FourColourDrawing content(window(), 8, 4);
  PlaneDrawing& drawing = content.drawing;
  ASSERT_TRUE(drawing.ok());
  drawing.renderable->setEnabled(false);
  const std::vector<uint8_t> frame = drawing.frame(GL_BGR);
  // The frame is still delivered: a disabled renderable is skipped, but the render itself succeeds
  // on a cleared target.
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(drawing.scene.frames, 0);
  EXPECT_TRUE(allZero(frame));
}

TEST_F(RendererTest, AMultisampledTargetIsReadThroughItsResolveFramebuffer) {
  constexpr int kWidth = 8;
  constexpr int kHeight = 4;
  FourColourDrawing content(window(), kWidth, kHeight);
  PlaneDrawing& drawing = content.drawing;
  ASSERT_TRUE(drawing.ok());
  ku3d::OpenGLFrameBufferObjectFormat format;
  format.samples = 2;
  ku3d::RenderTarget target(kWidth, kHeight, format);
  ASSERT_TRUE(target.isValid());
  // OpenGL may give more samples than asked for, so 2 is only the lower bound.
  EXPECT_GE(target.frameBuffer()->format().samples, 2);
  // Only the scene and the camera come from the drawing; this second renderable draws straight
  // into the multisampled target, without a renderer.
  Renderable renderable;
  renderable.setRenderTarget(&target);
  renderable.setScene(&drawing.scene);
  renderable.setCamera(drawing.camera.get());
  renderable.setViewport(ku3d::Viewport{0.0f, 0.0f, kWidth, kHeight});

  for (int frame_index = 0; frame_index < 2; ++frame_index) {
    SCOPED_TRACE(frame_index);
    // The second frame moves the plane half out: what it left must be cleared.
    drawing.plane.x_shift = frame_index * kWidth / 2.0f;
    drawing.plane.invalidateGeometry();
    renderable.render();
    // glReadPixels cannot read a multisampled framebuffer. This call has to come after the drawing
    // and before the read, and it leaves the single-sampled resolve framebuffer bound.
    target.prepareForRead();
    const ku3d::OpenGLFrameBufferObject* resolve = target.resolveFrameBuffer();
    ASSERT_NE(resolve, nullptr);
    EXPECT_EQ(resolve->format().samples, 0);
    EXPECT_EQ(resolve->width(), kWidth);
    EXPECT_EQ(resolve->height(), kHeight);
    EXPECT_TRUE(resolve->isBound());
    // A row is 8 * 3 = 24 bytes, a multiple of four, so OpenGL's default pack alignment adds no
    // padding.
    std::vector<uint8_t> frame(kWidth * kHeight * 3, 0xAB);
    glReadPixels(0, 0, kWidth, kHeight, GL_BGR, GL_UNSIGNED_BYTE, frame.data());
    // In frame 0 both checks look at column 0, which is red. In frame 1 the plane starts at column
    // 4, so column 0 is black and column 4 is red.
    EXPECT_EQ(pixelAt(frame, kWidth, 0, 0), frame_index == 0 ? colour(0) : kBlack);
    EXPECT_EQ(pixelAt(frame, kWidth, 0, frame_index * kWidth / 2), colour(0));
  }
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RendererTest, AnInvalidTargetDrawsNothingAndReportsFalse) {
  ku3d::Material material(kVertexShader, kTextureFragmentShader, nullptr);
  // Capturing starts before the drawing is built, because the failure is logged during its
  // construction.
  CapturedOutput output;
  PlaneDrawing drawing(window(), 0, 0, &material);
  output.stop();
  EXPECT_NE(output.err().find("create fbo failed"), std::string::npos) << output.err();
  EXPECT_FALSE(drawing.renderer.isTargetValid());
  std::vector<uint8_t> frame(16, 0xAB);
  EXPECT_FALSE(drawing.renderer.render(frame.data(), GL_BGR));
  EXPECT_FALSE(drawing.renderer.render());
  // A failed render must leave the caller's buffer untouched.
  EXPECT_EQ(frame, std::vector<uint8_t>(16, 0xAB));
  // A renderable drawing straight into the broken target draws nothing either.
  drawing.renderable->render();
  EXPECT_EQ(drawing.scene.frames, 0);
}

}  // namespace
}  // namespace ku3d_test
