#pragma once
// The one class through which the rest of the system uses seamless blending.

namespace vlq {

class SeamlessBlender {
 public:
  // Prints " have OpenCL ? :<0|1>" on standard output, logs the GPU devices it
  // finds, and answers whether an OpenCL device can really run our kernels: a
  // GPU, or the device OpenCV is told to use through OPENCV_OPENCL_DEVICE.
  static bool isOpenclAvailable();
  static bool isCudaAvailable();
};

}  // namespace vlq
