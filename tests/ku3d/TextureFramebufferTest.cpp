/*
 * Uploads byte patterns to textures, fills and copies framebuffers, and reads the results back
 * from OpenGL instead of relying on the wrappers' own fields. The size, sample and mipmap cases
 * compare what was asked for with what was really allocated. Bindings and the active texture unit
 * are state shared by the whole context, so several cases first set them to something else and
 * then check what a call leaves behind. Objects must also give up their OpenGL names when they are
 * destroyed or leave their scope.
 */
#include <numeric>

#include "GlTestSupport.h"
#include "ku3d/material/material.h"
#include "ku3d/opengl/OpenglFrameBufferObject.h"
#include "ku3d/opengl/multitexture2d.h"

namespace ku3d_test {
namespace {

using ku3d::MultiTexture2D;
using ku3d::OpenGLFrameBufferObject;
using ku3d::OpenGLFrameBufferObjectFormat;
using ku3d::Texture2D;

class TextureFramebufferTest : public GlTest {};

// Byte i is seed + 37 * i modulo 256: seed 11 gives 11, 48, 85 and, at index 7, 270 - 256 = 14. As
// 37 is odd, values repeat only after 256 bytes, so a shifted or swapped row shows up.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 37 * i);
  return bytes;
}

TEST_F(TextureFramebufferTest, ABgrTextureDrawnOneToOneReadsBackByteIdentical) {
  constexpr int kWidth = 5;
  constexpr int kHeight = 3;
  // A row is 5 * 3 = 15 bytes, not a multiple of four. Any padding to 16 bytes, in the upload or
  // in the read, would break the comparison.
  const std::vector<uint8_t> image = pattern(kWidth * kHeight * 3, 11);
  Texture2D texture(GL_TEXTURE_2D, kWidth, kHeight, 0);
  texture.setData(0, GL_BGR, GL_UNSIGNED_BYTE, image.data());
  ku3d::Material material(kVertexShader, kTextureFragmentShader, &texture);
  PlaneDrawing drawing(window(), kWidth, kHeight, &material);
  ASSERT_TRUE(drawing.ok());
  const std::vector<uint8_t> frame = drawing.frame(GL_BGR);
  EXPECT_EQ(frame, image);
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(TextureFramebufferTest, ASetBindsTextureIOnUnitIAndLeavesTheLastUnitActive) {
  constexpr int kCount = 6;
  MultiTexture2D set(kCount, 4, 2);
  ASSERT_EQ(set.textureCount(), kCount);
  EXPECT_EQ(set.width(), 4);
  EXPECT_EQ(set.height(), 2);
  GLint active = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE0 + kCount - 1) << "after construction";

  // Something else bound everywhere first.
  Texture2D other(GL_TEXTURE_2D, 1, 1, 0);
  // Building the set already bound its textures. Replacing them on every unit makes sure that the
  // check below sees the work of bind() and not of the constructor.
  for (int unit = 0; unit < kCount; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, other.textureId());
  }
  // Moves away from the last unit, where the loop ended, so that finding unit 5 active afterwards
  // is due to bind().
  glActiveTexture(GL_TEXTURE0);
  set.bind();
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE0 + kCount - 1) << "after bind";
  for (int unit = 0; unit < kCount; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    // The wrapper's texture at this index must be the one OpenGL has bound on the unit of the same
    // number.
    EXPECT_EQ(static_cast<GLuint>(bound), set.textureAt(unit)->textureId()) << "unit " << unit;
  }
  // A set without textures reports width 0, not the 4 it was given.
  EXPECT_EQ(MultiTexture2D(0, 4, 2).width(), 0);
}

TEST_F(TextureFramebufferTest, UploadsLandInTheirTextureAndOutOfRangeIndicesDoNothing) {
  constexpr int kCount = 3;
  constexpr int kWidth = 5;
  constexpr int kHeight = 3;
  MultiTexture2D set(kCount, kWidth, kHeight);
  std::vector<std::vector<uint8_t>> images;
  // The seeds are 1, 11 and 21, so the images differ in every byte and a mix-up between textures
  // cannot go unseen.
  for (int i = 0; i < kCount; ++i) images.push_back(pattern(kWidth * kHeight * 3, 10 * i + 1));
  for (int i = kCount - 1; i >= 0; --i) {
    // Whatever texture happens to be bound, image i goes to texture i.
    glActiveTexture(GL_TEXTURE0 + (i + 1) % kCount);
    // The active unit is never i: image 2 goes up with unit 0 active, image 1 with unit 2 and
    // image 0 with unit 1.
    set.setDataAt(i, GL_BGR, GL_UNSIGNED_BYTE, images[i].data());
  }
  // Its seed differs from the three images' seeds, so if one of the two out-of-range uploads
  // landed anywhere in the set, the comparison below would fail.
  const std::vector<uint8_t> stray = pattern(kWidth * kHeight * 3, 200);
  set.setDataAt(-1, GL_BGR, GL_UNSIGNED_BYTE, stray.data());
  set.setDataAt(kCount, GL_BGR, GL_UNSIGNED_BYTE, stray.data());
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(textureBytes(set.textureAt(i)->textureId(), 0, kWidth, kHeight), images[i])
        << "texture " << i;
  }
  EXPECT_EQ(set.textureAt(-1), nullptr);
  EXPECT_EQ(set.textureAt(kCount), nullptr);
}

TEST_F(TextureFramebufferTest, ALevelUploadCoversTheHalvedSize) {
  Texture2D texture(GL_TEXTURE_2D, 5, 3, 0);
  const std::vector<uint8_t> level0 = pattern(5 * 3 * 3, 3);
  texture.setData(0, GL_BGR, GL_UNSIGNED_BYTE, level0.data());
  // Level 1 of a 5 x 3 texture is 2 x 1, as halves are rounded down, which makes 6 bytes.
  const std::vector<uint8_t> level1 = pattern(2 * 1 * 3, 90);
  texture.setData(1, GL_BGR, GL_UNSIGNED_BYTE, level1.data());
  // Level 2 would be 1 x 0, but a side never goes below 1, so it is one pixel of 3 bytes.
  const std::vector<uint8_t> level2 = {1, 2, 3};
  texture.setData(2, GL_BGR, GL_UNSIGNED_BYTE, level2.data());
  EXPECT_EQ(textureBytes(texture.textureId(), 1, 2, 1), level1);
  EXPECT_EQ(textureBytes(texture.textureId(), 2, 1, 1), level2);
  // Level 0 is read after the smaller uploads, to show that they did not overwrite it.
  EXPECT_EQ(textureBytes(texture.textureId(), 0, 5, 3), level0);
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(TextureFramebufferTest, ANewSourceSizeGivesNewStorageAndDestroyDeletesTheName) {
  Texture2D texture(GL_TEXTURE_2D, 4, 2, 0);
  const GLuint first = texture.textureId();
  texture.resetSourceSize(6, 3);
  EXPECT_EQ(texture.width(), 6);
  EXPECT_EQ(texture.height(), 3);
  // OpenGL may hand out the freed number again, so an equal name is accepted. The check fails only
  // if the old texture still exists beside a new one.
  EXPECT_FALSE(glIsTexture(first) && first != texture.textureId());
  GLint width = 0;
  texture.bind();
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  EXPECT_EQ(width, 6);
  const GLuint second = texture.textureId();
  texture.destroy();
  EXPECT_EQ(texture.textureId(), 0u);
  EXPECT_FALSE(glIsTexture(second));
  // The size is the same as before destroy(). The call must still create a texture, so an
  // unchanged size alone is no reason to do nothing.
  texture.resetSourceSize(6, 3);
  EXPECT_NE(texture.textureId(), 0u);
}

// Gives the sample count OpenGL really allocated for the first colour attachment, or -1 if that is
// not a renderbuffer. The count can only be asked of the bound renderbuffer, so its name is looked
// up first. Both bindings stay changed afterwards.
GLint attachedRenderbufferSamples(GLuint framebuffer) {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  GLint type = 0;
  GLint name = 0;
  glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                        GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
  if (type != GL_RENDERBUFFER) return -1;
  glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                        GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
  glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(name));
  GLint samples = 0;
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES, &samples);
  return samples;
}

TEST_F(TextureFramebufferTest, RequestedSamplesAreClampedAndTheRealCountReported) {
  GLint max_samples = 0;
  glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
  ASSERT_GT(max_samples, 0);
  struct Case {
    int requested;
    bool multisampled;
  };
  // With a maximum of 8, for example, the first case asks for 12 and must get at least min(12, 8)
  // = 8. The values -1 and 0 both mean no multisampling.
  for (const Case& c : {Case{max_samples + 4, true}, Case{2, true}, Case{-1, false},
                        Case{0, false}}) {
    SCOPED_TRACE(c.requested);
    OpenGLFrameBufferObjectFormat format;
    // Requested in every case, so that the multisampled ones can show that the flag is dropped and
    // the others that it is kept.
    format.mipmap = true;
    format.samples = c.requested;
    OpenGLFrameBufferObject framebuffer(8, 4, format);
    ASSERT_TRUE(framebuffer.create());
    EXPECT_TRUE(framebuffer.isValid());
    EXPECT_TRUE(framebuffer.isBound());
    if (c.multisampled) {
      EXPECT_GE(framebuffer.format().samples, std::min(c.requested, max_samples));
      // The reported count must be the allocated one, which may be higher than the request.
      EXPECT_EQ(framebuffer.format().samples, attachedRenderbufferSamples(framebuffer.handle()));
      EXPECT_FALSE(framebuffer.format().mipmap);
      // Multisampled colour lives in a renderbuffer, so there is no texture to hand out.
      EXPECT_EQ(framebuffer.texture(), 0u);
    } else {
      EXPECT_EQ(framebuffer.format().samples, 0);
      EXPECT_TRUE(framebuffer.format().mipmap);
      EXPECT_NE(framebuffer.texture(), 0u);
    }
    EXPECT_TRUE(framebuffer.release());
  }
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(TextureFramebufferTest, AMipmappedColourTextureEndsWithAOneByOneLevel) {
  struct Case {
    int width;
    int height;
    // The sizes expected from level 0 down. Each side is halved and rounded down but stays at
    // least 1: 5 x 3 gives 2 x 1, then 1 x 1.
    std::vector<std::pair<int, int>> levels;
  };
  const std::vector<Case> cases = {
      {8, 1, {{8, 1}, {4, 1}, {2, 1}, {1, 1}}},
      {4, 4, {{4, 4}, {2, 2}, {1, 1}}},
      {5, 3, {{5, 3}, {2, 1}, {1, 1}}},
      {1, 1, {{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    OpenGLFrameBufferObjectFormat format;
    format.mipmap = true;
    OpenGLFrameBufferObject framebuffer(c.width, c.height, format);
    // Nothing is drawn here, so create() alone has to allocate the whole chain of levels.
    ASSERT_TRUE(framebuffer.create());
    glBindTexture(GL_TEXTURE_2D, framebuffer.texture());
    const int count = static_cast<int>(c.levels.size());
    // Runs one step past the last expected level, where OpenGL must report width 0 because nothing
    // was allocated.
    for (int level = 0; level <= count; ++level) {
      GLint width = 0;
      GLint height = 0;
      glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &width);
      glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &height);
      if (level < count) {
        EXPECT_EQ(std::make_pair(int{width}, int{height}), c.levels[level]) << "level " << level;
      } else {
        EXPECT_EQ(width, 0) << "no level past 1 x 1";
      }
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
}

TEST_F(TextureFramebufferTest, AnIncompleteFramebufferIsInvalidAndNeverBound) {
  OpenGLFrameBufferObjectFormat format;
  // An attachment of size zero makes a framebuffer incomplete, so create() has to fail and leave
  // neither a framebuffer nor a texture name.
  OpenGLFrameBufferObject framebuffer(0, 0, format);
  EXPECT_FALSE(framebuffer.create());
  EXPECT_FALSE(framebuffer.isValid());
  EXPECT_EQ(framebuffer.handle(), 0u);
  EXPECT_EQ(framebuffer.texture(), 0u);
  GLint bound = -1;
  // Read after the failed create(), so the comparison covers only the refused bind() and
  // release().
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_FALSE(framebuffer.bind());
  EXPECT_FALSE(framebuffer.release());
  GLint after = -1;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &after);
  EXPECT_EQ(after, bound);
}

TEST_F(TextureFramebufferTest, BlitCopiesTheRectangleAndRestoresTheBinding) {
  OpenGLFrameBufferObjectFormat format;
  OpenGLFrameBufferObject source(4, 4, format);
  OpenGLFrameBufferObject target(4, 4, format);
  OpenGLFrameBufferObject other(4, 4, format);
  ASSERT_TRUE(source.create() && target.create() && other.create());
  ASSERT_TRUE(source.bind());
  glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ASSERT_TRUE(target.bind());
  glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // A third framebuffer is bound, so a blit that left its source or its target bound would be
  // noticed.
  ASSERT_TRUE(other.bind());

  // The target comes first, then the source. Only the 2 x 2 corner at the origin may turn red.
  OpenGLFrameBufferObject::blitFrameBuffer(&target, {0, 0, 2, 2}, &source, {0, 0, 2, 2},
                                           GL_COLOR_BUFFER_BIT, GL_NEAREST);
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), other.handle());
  GLint read_bound = 0;
  // GL_FRAMEBUFFER_BINDING covers only the draw side. A blit uses the read side as well, so that
  // has to be checked on its own.
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_bound);
  EXPECT_EQ(static_cast<GLuint>(read_bound), other.handle());

  ASSERT_TRUE(target.bind());
  std::vector<uint8_t> pixels(4 * 4 * 3);
  glReadPixels(0, 0, 4, 4, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
  const std::vector<uint8_t> red = {255, 0, 0};
  const std::vector<uint8_t> blue = {0, 0, 255};
  // Counts y from the bottom, as glReadPixels does. Pixel (2, 0) starts at byte 6, and (0, 2) at
  // byte 2 * 4 * 3 = 24.
  auto at = [&](int x, int y) {
    const auto* p = &pixels[(static_cast<size_t>(y) * 4 + x) * 3];
    return std::vector<uint8_t>(p, p + 3);
  };
  EXPECT_EQ(at(0, 0), red);
  EXPECT_EQ(at(1, 1), red);
  // These two are the first pixels beyond the copied corner, one to the right and one above, so a
  // rectangle even one pixel too large would fail.
  EXPECT_EQ(at(2, 0), blue);
  EXPECT_EQ(at(0, 2), blue);
  EXPECT_EQ(at(3, 3), blue);
}

TEST_F(TextureFramebufferTest, DestroyedTexturesAndFramebuffersLeaveNoOpenGlNames) {
  GLuint texture_id = 0;
  GLuint set_texture_id = 0;
  GLuint framebuffer_id = 0;
  GLuint colour_id = 0;
  GLuint multisampled_id = 0;
  {
    Texture2D texture(GL_TEXTURE_2D, 2, 2, 1);
    MultiTexture2D set(2, 2, 2);
    OpenGLFrameBufferObjectFormat format;
    OpenGLFrameBufferObject framebuffer(2, 2, format);
    // The glIs... queries are also false for name 0. Insisting on a successful create() makes sure
    // that the framebuffer names noted below are real.
    ASSERT_TRUE(framebuffer.create());
    // Changed only after the first framebuffer was created, which therefore has a colour texture;
    // the second one is multisampled.
    format.samples = 2;
    OpenGLFrameBufferObject multisampled(2, 2, format);
    ASSERT_TRUE(multisampled.create());
    texture_id = texture.textureId();
    set_texture_id = set.textureAt(1)->textureId();
    framebuffer_id = framebuffer.handle();
    colour_id = framebuffer.texture();
    multisampled_id = multisampled.handle();
  }
  EXPECT_FALSE(glIsTexture(texture_id));
  EXPECT_FALSE(glIsTexture(set_texture_id));
  EXPECT_FALSE(glIsFramebuffer(framebuffer_id));
  // The colour texture belongs to the framebuffer object and must go with it.
  EXPECT_FALSE(glIsTexture(colour_id));
  EXPECT_FALSE(glIsFramebuffer(multisampled_id));
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace ku3d_test
