/*
 * Checks the camera and model matrices against hand-worked numbers and glm's own results, then
 * checks on a real GL context when a geometry uploads its buffers again. The camera and model
 * matrix tests are plain TESTs that ask for no context, while the upload test uses a fixture whose
 * SetUp makes the shared one current. PlaneGeometry serves both parts: its model matrix is read
 * without drawing, and its fill counters show when vertices or texture coordinates were rebuilt.
 */
#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "GlTestSupport.h"
#include "ku3d/camera/orthographicCamera.h"

namespace ku3d_test {
namespace {

using ku3d::OrthographicCamera;

// glm indexes the column first, so a failure at [3][2] means column 3, row 2.
void expectNear(const glm::mat4& actual, const glm::mat4& expected, float tolerance = 1e-6f) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      EXPECT_NEAR(actual[c][r], expected[c][r], tolerance) << "[" << c << "][" << r << "]";
    }
  }
}

// The first argument is half the width, and dividing it by the aspect gives half the height: 500 /
// 2 = 250. The matrix follows from these bounds: 2 / 1000 = 0.002 across, 2 / 500 = 0.004 up and
// -2 / (1000 - 0.1) = -0.0020002 in depth.
TEST(OrthographicCameraTest, BoundsAndProjectionFollowHeightAndAspect) {
  OrthographicCamera camera(500.0f, 2.0f, 0.1f, 1000.0f);
  EXPECT_FLOAT_EQ(camera.left(), -500.0f);
  EXPECT_FLOAT_EQ(camera.right(), 500.0f);
  EXPECT_FLOAT_EQ(camera.bottom(), -250.0f);
  EXPECT_FLOAT_EQ(camera.top(), 250.0f);
  EXPECT_FLOAT_EQ(camera.aspect(), 2.0f);
  const glm::mat4 p = camera.projectionMatrix();
  EXPECT_FLOAT_EQ(p[0][0], 0.002f);
  EXPECT_FLOAT_EQ(p[1][1], 0.004f);
  EXPECT_NEAR(p[2][2], -0.0020002f, 1e-9f);
  EXPECT_NEAR(p[3][2], -1.0002f, 1e-6f);
  EXPECT_FLOAT_EQ(p[3][3], 1.0f);
  expectNear(p, glm::ortho(-500.0f, 500.0f, -250.0f, 250.0f, 0.1f, 1000.0f));
}

TEST(OrthographicCameraTest, ABottomAboveTheTopFlipsTheVerticalAxisAndAspectChangesNothing) {
  OrthographicCamera camera(500.0f, 2.0f, 0.1f, 1000.0f);
  camera.setProjection(-960.0f, 960.0f, 480.0f, -480.0f);
  EXPECT_FLOAT_EQ(camera.aspect(), 2.0f);
  const glm::mat4 flipped = camera.projectionMatrix();
  // 2 / (top - bottom) = 2 / (-480 - 480) = -1 / 480; the minus sign is the flip.
  EXPECT_FLOAT_EQ(flipped[1][1], -1.0f / 480.0f);
  expectNear(flipped, glm::ortho(-960.0f, 960.0f, 480.0f, -480.0f, 0.1f, 1000.0f));
  // Explicit bounds win over the aspect: the new value is stored, but the matrix must stay exactly
  // equal.
  camera.setAspect(1.5f);
  EXPECT_FLOAT_EQ(camera.aspect(), 1.5f);
  EXPECT_EQ(camera.projectionMatrix(), flipped);
}

TEST(CameraTest, TheBlenderCameraLooksDownWithMinusZUp) {
  OrthographicCamera camera(500.0f, 2.0f, 0.1f, 1000.0f);
  const glm::vec3 eye(0.0f, 10.0f, 0.0f);
  // Up must not run along the line of sight, here the y axis, or the cross product behind the view
  // matrix would be zero.
  const glm::vec3 up(0.0f, 0.0f, -1.0f);
  camera.setPosition(eye);
  camera.setViewCenter(glm::vec3(0.0f));
  camera.setUpVector(up);
  const glm::mat4 view = camera.viewMatrix();
  expectNear(view, glm::lookAtRH(eye, glm::vec3(0.0f), up));
  const glm::vec4 x_axis = view * glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
  const glm::vec4 minus_z = view * glm::vec4(0.0f, 0.0f, -1.0f, 1.0f);
  EXPECT_NEAR(x_axis.x, 1.0f, 1e-6f);
  EXPECT_NEAR(x_axis.y, 0.0f, 1e-6f);
  EXPECT_NEAR(minus_z.x, 0.0f, 1e-6f);
  EXPECT_NEAR(minus_z.y, 1.0f, 1e-6f);
  EXPECT_NEAR(x_axis.z, -10.0f, 1e-5f) << "the plane lies 10 in front of the eye";

  // A moved camera is recomputed lazily.
  camera.setPosition(glm::vec3(3.0f, 10.0f, 0.0f));
  // The centre moves with the eye so that the camera still looks straight down; the point below it
  // then lands on x = 0.
  camera.setViewCenter(glm::vec3(3.0f, 0.0f, 0.0f));
  const glm::vec4 moved = camera.viewMatrix() * glm::vec4(3.0f, 0.0f, 0.0f, 1.0f);
  EXPECT_NEAR(moved.x, 0.0f, 1e-6f);
}

class GeometryTest : public GlTest {};

// The mixed rows pin the order x, z, y. Turning z before x would take (0, 1, 0) to (-1, 0, 0), and
// turning y before z would take (1, 0, 0) to (0, 0, -1).
TEST(ModelMatrixTest, ScalesAndTurnsTheTranslation) {
  struct Case {
    const char* label;
    glm::vec3 scale;
    glm::vec3 rotation;
    glm::vec3 position;
    glm::vec4 translation;
  };
  const float quarter = glm::half_pi<float>();
  const std::vector<Case> cases = {
      {"identity", {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}},
      {"scale 2", {2, 2, 2}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0, 1}},
      {"rotation y", {1, 1, 1}, {0, quarter, 0}, {1, 0, 0}, {0, 0, -1, 1}},
      {"rotation z", {1, 1, 1}, {0, 0, quarter}, {1, 0, 0}, {0, 1, 0, 1}},
      {"rotation x", {1, 1, 1}, {quarter, 0, 0}, {0, 1, 0}, {0, 0, 1, 1}},
      // x first, then z: (0, 1, 0) -> (0, 0, 1) -> (0, 0, 1).
      {"x then z", {1, 1, 1}, {quarter, 0, quarter}, {0, 1, 0}, {0, 0, 1, 1}},
      // z first, then y: (1, 0, 0) -> (0, 1, 0) -> (0, 1, 0).
      {"z then y", {1, 1, 1}, {0, quarter, quarter}, {1, 0, 0}, {0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PlaneGeometry plane(2, 2);
    plane.setScale(c.scale);
    plane.setRotationX(c.rotation.x);
    plane.setRotationY(c.rotation.y);
    plane.setRotationZ(c.rotation.z);
    plane.setPosition(c.position);
    // Index 3 is the translation column. It needs a tolerance because the cosine of a float
    // quarter turn is not exactly 0.
    const glm::vec4 column = plane.modelMatrix()[3];
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(column[i], c.translation[i], 1e-6f) << i;
  }
}

// The -99 prefill keeps a failed read, such as one past the buffer's end, from passing for real
// data. The buffer stays bound to GL_ARRAY_BUFFER afterwards.
std::vector<float> bufferFloats(GLuint buffer, size_t count) {
  std::vector<float> values(count, -99.0f);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glGetBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count * sizeof(float)),
                     values.data());
  return values;
}

TEST_F(GeometryTest, OnlyInvalidatedArraysAreUploadedAgain) {
  ku3d::Material material(kVertexShader, kTextureFragmentShader, nullptr);
  ASSERT_TRUE(material.create());
  ku3d::OpenGLShaderProgram* program = material.program();
  PlaneGeometry plane(2, 2);
  int next_location = 0;
  plane.createBuffers(program, next_location);
  EXPECT_EQ(next_location, 2);
  EXPECT_FALSE(program->isLinked()) << "binding attribute locations asks for a new link";
  // Bound locations count from the next link on, so they are asked for after bind().
  ASSERT_TRUE(program->bind());
  EXPECT_EQ(program->attributeLocation("ku_vertex"), 0);
  EXPECT_EQ(program->attributeLocation("ku_texcoord"), 1);

  plane.bindAttributeBuffers(program);
  EXPECT_EQ(plane.geometry_fills, 1);
  EXPECT_EQ(plane.uv_fills, 1);
  plane.bindAttributeBuffers(program);
  EXPECT_EQ(plane.geometry_fills, 1);
  EXPECT_EQ(plane.uv_fills, 1);

  plane.u_shift = 0.5f;
  // Changed without invalidating the vertices: a refill would put the first x at -1 + 7 = 6, so
  // reading -1 below proves that none took place.
  plane.x_shift = 7.0f;
  plane.invalidateUV();
  plane.bindAttributeBuffers(program);
  EXPECT_EQ(plane.geometry_fills, 1);
  EXPECT_EQ(plane.uv_fills, 2);
  EXPECT_EQ(bufferFloats(plane.texcoordBuffer(), 8), plane.texcoords());
  EXPECT_FLOAT_EQ(bufferFloats(plane.texcoordBuffer(), 1)[0], 0.5f);
  EXPECT_FLOAT_EQ(bufferFloats(plane.vertexBuffer(), 1)[0], -1.0f)
      << "the vertex buffer keeps its first upload";
  // The vertex array is shared by the whole run and SetUp does not reset its attributes, so they
  // are switched off here.
  plane.disableAttributeBuffers(program);
  program->release();
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace ku3d_test
