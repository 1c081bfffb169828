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
  EXPECT_EQ(contextProblem(), "");
  GLint vertex_array = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
  EXPECT_NE(vertex_array, 0);
}

}  // namespace
}  // namespace ku3d_test
