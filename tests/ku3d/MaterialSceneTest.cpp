/*
 * Checks how materials and scenes handle textures, uniforms and the GL objects they own. The
 * drawing tests render a 4 x 2 plane through PlaneDrawing and compare its bytes with colours
 * worked out by hand. The others read uniforms or texture contents back from GL, or ask it whether
 * an id still exists. Objects whose destruction is tested live in an inner block, and their ids
 * are copied out before it ends.
 */
#include <stdexcept>

#include "GlTestSupport.h"
#include "ku3d/material/multiTextureMaterial.h"
#include "ku3d/opengl/multitexture2d.h"

namespace ku3d_test {
namespace {

using ku3d::MultiTexture2D;
using ku3d::MultiTextureMaterial;

// Declares four of the six samplers a set of six offers.
const char* const kFourSamplerShader = R"(#version 330 core
in vec2 uv;
uniform sampler2D sampler0;
uniform sampler2D sampler1;
uniform sampler2D sampler2;
uniform sampler2D sampler3;
out vec4 color;
void main() {
  color = vec4(texture(sampler0, uv).rgb + texture(sampler1, uv).rgb +
               texture(sampler2, uv).rgb + texture(sampler3, uv).rgb, 1.0);
}
)";

class MaterialSceneTest : public GlTest {};

// The set given to the constructor does not show up in texture() until setTexture() is called. A
// refused texture must leave both texture() and textures() pointing at the set.
TEST_F(MaterialSceneTest, ATextureSetMaterialRefusesASingleTextureAndKeepsItsSet) {
  MultiTexture2D set(2, 2, 2);
  ku3d::Texture2D single(GL_TEXTURE_2D, 2, 2, 0);
  MultiTextureMaterial material(kVertexShader, kFourSamplerShader, &set);
  EXPECT_EQ(material.texture(), nullptr);
  material.setTexture(&set);
  EXPECT_EQ(material.texture(), &set);
  // Two wrong kinds: a texture that is not a set, and null. Both must throw the same error.
  for (ku3d::AbstractTextureProxy* wrong :
       std::vector<ku3d::AbstractTextureProxy*>{&single, nullptr}) {
    try {
      material.setTexture(wrong);
      // Reached only if setTexture() did not throw.
      ADD_FAILURE() << "no error for a texture that is not a set";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "multiTexture material needs a multitexture2d");
    }
    EXPECT_EQ(material.texture(), &set);
    EXPECT_EQ(material.textures(), &set);
  }
}

TEST_F(MaterialSceneTest, SamplerIReadsTextureIAndUndeclaredSamplersAreSkipped) {
  constexpr int kCount = 6;
  MultiTexture2D set(kCount, 2, 2);
  for (int i = 0; i < kCount; ++i) {
    // 10, 20, 30, 40 in the declared ones; the two undeclared would spoil the sum.
    const uint8_t value = i < 4 ? static_cast<uint8_t>(10 * (i + 1)) : 200;
    // One value fills the whole image, so the result does not depend on filtering or on which
    // texel a pixel reads.
    const std::vector<uint8_t> image(2 * 2 * 3, value);
    set.setDataAt(i, GL_BGR, GL_UNSIGNED_BYTE, image.data());
  }
  MultiTextureMaterial material(kVertexShader, kFourSamplerShader, &set);
  material.setTexture(&set);
  PlaneDrawing drawing(window(), 4, 2, &material);
  ASSERT_TRUE(drawing.ok());
  const std::vector<uint8_t> frame = drawing.frame(GL_BGR);
  // Must come before the colour check: frame() returns nothing when rendering fails, and an empty
  // frame would equal the empty vector built from its size.
  ASSERT_EQ(frame.size(), 4u * 2u * 3u);
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
  // 10 + 20 + 30 + 40 = 100 in every channel. If the samplers all read texture 0, the sum would be
  // 40.
  EXPECT_EQ(frame, std::vector<uint8_t>(frame.size(), 100));

  ku3d::OpenGLShaderProgram* program = material.program();
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "sampler" + std::to_string(i);
    const int location = program->uniformLocation(name.c_str());
    if (i >= 4) {
      // GL gives -1 for a name the linked program does not have, so a material holding six
      // textures must cope with a shader that reads four.
      EXPECT_EQ(location, -1) << name;
      continue;
    }
    ASSERT_NE(location, -1) << name;
    GLint unit = -1;
    glGetUniformiv(program->programId(), location, &unit);
    // The sum alone would not notice two swapped textures; the unit stored in each sampler does.
    EXPECT_EQ(unit, i) << name;
  }
}

// The plane still fills its texture coordinates, but this program has no attribute to take them.
// Drawing must neither raise a GL error nor lose the plane.
TEST_F(MaterialSceneTest, AShaderWithoutTextureCoordinatesStillDraws) {
  const char* const vertex = R"(#version 330 core
in vec3 ku_vertex;
uniform mat4 modelviewprojectionMat;
void main() { gl_Position = modelviewprojectionMat * vec4(ku_vertex, 1.0); }
)";
  const char* const fragment = R"(#version 330 core
out vec4 color;
void main() { color = vec4(0.2, 0.4, 0.6, 1.0); }
)";
  ku3d::Material material(vertex, fragment, nullptr);
  PlaneDrawing drawing(window(), 4, 2, &material);
  ASSERT_TRUE(drawing.ok());
  const std::vector<uint8_t> frame = drawing.frame(GL_RGB);
  ASSERT_EQ(frame.size(), 4u * 2u * 3u);
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
  EXPECT_EQ(material.program()->attributeLocation("ku_texcoord"), -1);
  for (size_t i = 0; i < frame.size(); i += 3) {
    // The shader's colour in bytes: 0.2 * 255 = 51, 0.4 * 255 = 102 and 0.6 * 255 = 153, in red,
    // green, blue order because the frame was read as GL_RGB.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + i, frame.begin() + i + 3),
              std::vector<uint8_t>({51, 102, 153}));
  }
}

TEST_F(MaterialSceneTest, StoredUniformsReachTheShaderByTheirNameText) {
  // The colour uses all three uniforms because a linker may drop unused ones, and their locations
  // would then be -1.
  const char* const shader = R"(#version 330 core
uniform float gain;
uniform vec3 tint;
uniform mat4 warp;
out vec4 color;
void main() { color = vec4(tint * gain, warp[3][0]); }
)";
  ku3d::Material material(kVertexShader, shader, nullptr);
  ASSERT_TRUE(material.create());
  // A copy of the name: the maps go by the characters, not the pointer.
  material.setShaderUniformValue(std::string("gain").c_str(), 0.5f);
  // Same characters at another address, so this must replace the 0.5 stored above rather than add
  // a second entry.
  material.setShaderUniformValue("gain", 0.25f);
  material.setShaderUniformValue("tint", glm::vec3(1.0f, 2.0f, 3.0f));
  glm::mat4 warp(1.0f);
  warp[3][0] = 7.0f;
  material.setShaderUniformValue("warp", warp);
  // Storing a value the shader does not declare is allowed; applying it must leave the error flag
  // clear.
  material.setShaderUniformValue("undeclared", 1.0f);
  EXPECT_TRUE(material.uniformNameExists(std::string("tint").c_str()));
  EXPECT_FALSE(material.uniformNameExists("other"));
  material.applyShaderUniformValue();
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
  const GLuint id = material.program()->programId();
  GLfloat gain = 0.0f;
  // Reads the value held by the program object itself, so it shows what really reached GL and not
  // what the material stored.
  glGetUniformfv(id, material.program()->uniformLocation("gain"), &gain);
  EXPECT_FLOAT_EQ(gain, 0.25f);
  GLfloat tint[3] = {};
  glGetUniformfv(id, material.program()->uniformLocation("tint"), tint);
  EXPECT_FLOAT_EQ(tint[2], 3.0f);
  GLfloat warp_read[16] = {};
  glGetUniformfv(id, material.program()->uniformLocation("warp"), warp_read);
  // The matrix is read back column by column, so [3][0] is at 3 * 4 + 0 = 12.
  EXPECT_FLOAT_EQ(warp_read[12], 7.0f);
  material.program()->release();
}

TEST_F(MaterialSceneTest, ASceneUploadsOnlyImagesOfItsSourceSizeAndOwnsItsTexture) {
  GLuint texture_id = 0;
  {
    MeshScene scene(4, 2);
    scene.create();
    // The scene hands out the base type, and the cast is needed to reach the texture's id.
    auto* texture = dynamic_cast<ku3d::Texture2D*>(scene.texture());
    ASSERT_NE(texture, nullptr);
    texture_id = texture->textureId();
    const std::vector<uint8_t> image(4 * 2 * 3, 77);
    scene.setData(GL_BGR, GL_UNSIGNED_BYTE, image.data());
    EXPECT_EQ(textureBytes(texture_id, 0, 4, 2), image);

    // A texture of another size than the source takes nothing.
    auto* other = new ku3d::Texture2D(GL_TEXTURE_2D, 2, 2, 0);
    // The scene takes ownership here, so the test must not delete this texture itself; the last
    // check shows that it goes with the scene.
    scene.setTexture(other);
    EXPECT_FALSE(glIsTexture(texture_id)) << "the texture it had is deleted with it";
    texture_id = other->textureId();
    const std::vector<uint8_t> zero(2 * 2 * 3, 0);
    // Known contents make a skipped upload visible: had the 4 x 2 image been taken, its 77s would
    // replace the zeros.
    other->setData(0, GL_BGR, GL_UNSIGNED_BYTE, zero.data());
    scene.setData(GL_BGR, GL_UNSIGNED_BYTE, image.data());
    EXPECT_EQ(textureBytes(texture_id, 0, 2, 2), zero);

    // After a new source size of the texture's own, images of that size go in.
    scene.resetSourceSize(3, 1);
    EXPECT_EQ(other->width(), 3);
    const std::vector<uint8_t> small(3 * 1 * 3, 55);
    scene.setData(GL_BGR, GL_UNSIGNED_BYTE, small.data());
    // The id is asked for again instead of assuming that it survived the resize.
    texture_id = other->textureId();
    EXPECT_EQ(textureBytes(texture_id, 0, 3, 1), small);
  }
  EXPECT_FALSE(glIsTexture(texture_id));
}

TEST_F(MaterialSceneTest, ADestroyedMaterialDeletesItsProgramAndShaders) {
  GLuint program_id = 0;
  std::vector<GLuint> shaders;
  {
    ku3d::Material material(kVertexShader, kTextureFragmentShader, nullptr);
    ASSERT_TRUE(material.create());
    program_id = material.program()->programId();
    // The ids are copied now because the program and shader objects are gone once the block ends.
    for (const auto& shader : material.program()->shaders()) shaders.push_back(shader->shaderId());
  }
  // GL keeps a deleted program while it is in use and a deleted shader while it is attached, so
  // these checks also show that nothing still holds them.
  EXPECT_FALSE(glIsProgram(program_id));
  // One vertex and one fragment shader; without this check an empty list would let the loop pass.
  ASSERT_EQ(shaders.size(), 2u);
  for (GLuint shader : shaders) EXPECT_FALSE(glIsShader(shader));
}

}  // namespace
}  // namespace ku3d_test
