#include "stitcher/OpenCLBlender.h"

#include "llog.h"

bool OpenCLBlender::init() {
  LLOG(ERROR) << "the OpenCL blender is not available in this build; use <blender type=\"cpu\"/>"
              << (param.blend.useOpticalFlow ? "" : " with optical flow on");
  return false;
}
