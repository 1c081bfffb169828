#include <iostream>

#include "GlTestSupport.h"

namespace ku3d_test {
namespace {

// Fails, never skips: without this context every other suite here is void.
TEST(GlContextGuard, MakesAnOpenGl33CoreContext) {
  const GlContext& context = sharedContext();
  ASSERT_NE(context.window, nullptr) << context.error;
  glfwMakeContextCurrent(context.window);
  std::cout << "GL_RENDERER: " << glGetString(GL_RENDERER) << "\n"
            << "GL_VERSION: " << glGetString(GL_VERSION) << std::endl;
  GLint major = 0;
  GLint minor = 0;
  GLint profile = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  EXPECT_GE(major * 10 + minor, 33);
  EXPECT_NE(profile & GL_CONTEXT_CORE_PROFILE_BIT, 0);
  GLint vertex_array = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
  EXPECT_NE(vertex_array, 0);
}

}  // namespace
}  // namespace ku3d_test
