#pragma once
#include "stitcher/MultifisheyeBlender.h"

// Picks the blender back-end for a job: the CPU seamless blender for raw input
// (the only one with a raw implementation); else OpenCL when a device is there
// and the job asks for "opencl" or "auto", otherwise the CPU seamless blender
// when optical flow is on, otherwise OpenGL.
class BlenderFactory {
 public:
  // A new back-end owned by the caller; never null.
  static MultifisheyeBlender* create(StitchParam& param, bool frames);
};
