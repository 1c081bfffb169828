#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "GlBlenderSupport.h"

namespace {

// Fails, never skips: without a display every other test here is void.
TEST(GlGuard, TheSuiteHasADisplayAndTheBlenderInitialises) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run the suite under xvfb-run -a";
  StitchParam param = gl_test::jobParam();
  OpenGLBlender blender(param, false);
  EXPECT_TRUE(blender.init());
}

}  // namespace
