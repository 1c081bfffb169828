/*
 * Chooses the blending back-end from the input type, the preferred blender, the OpenCL devices
 * present and the optical flow switch; the order of the tests is the priority.
 */
#include "stitcher/BlenderFactory.h"

#include "SeamlessBlender/SeamlessBlender.h"
#include "stitcher/CpuSeamlessBlender.h"
#include "stitcher/OpenCLBlender.h"
#include "stitcher/OpenGLBlender.h"

MultifisheyeBlender* BlenderFactory::create(StitchParam& param, bool frames) {
  const bool opencl = vlq::SeamlessBlender::isOpenclAvailable();
  const auto type = param.preference.blenderType;
  // Only the CPU blender has a raw (Bayer) implementation.
  if (param.input.type == InputParam::kRaw) return new CpuSeamlessBlender(param, frames);
  if (opencl && (type == StitchingPreference::kOpencl || type == StitchingPreference::kAuto)) {
    return new OpenCLBlender(param, frames);
  }
  // Also reached when OpenCL was requested but no device is available.
  if (param.blend.useOpticalFlow) return new CpuSeamlessBlender(param, frames);
  return new OpenGLBlender(param, frames);
}
