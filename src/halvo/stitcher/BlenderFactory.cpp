#include "stitcher/BlenderFactory.h"

#include "SeamlessBlender/SeamlessBlender.h"
#include "stitcher/CpuSeamlessBlender.h"
#include "stitcher/OpenCLBlender.h"
#include "stitcher/OpenGLBlender.h"

MultifisheyeBlender* BlenderFactory::create(StitchParam& param, bool frames) {
  const auto type = param.preference.blenderType;
  // Probed only when it may be used: an OpenCL driver that cannot start its
  // threads (short memory) aborts the process.
  const bool opencl = (type == StitchingPreference::kOpencl || type == StitchingPreference::kAuto) &&
                      vlq::SeamlessBlender::isOpenclAvailable();
  // Only the CPU blender has a raw (Bayer) implementation.
  if (param.input.type == InputParam::kRaw) return new CpuSeamlessBlender(param, frames);
  if (opencl && (type == StitchingPreference::kOpencl || type == StitchingPreference::kAuto)) {
    return new OpenCLBlender(param, frames);
  }
  if (param.blend.useOpticalFlow) return new CpuSeamlessBlender(param, frames);
  return new OpenGLBlender(param, frames);
}
