#include "stitcher/OpenGLBlender.h"

#include "llog.h"

bool OpenGLBlender::init() {
  LLOG(ERROR) << "the OpenGL blender is not available in this build; use <blender type=\"cpu\"/>"
              << (param.blend.useOpticalFlow ? "" : " with optical flow on");
  return false;
}
