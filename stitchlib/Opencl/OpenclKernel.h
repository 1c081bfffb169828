#pragma once
// Building and running the kernels of the OpenCL programs. Every wrapper makes
// its kernel from a program text at every call; OpenCV's OpenCL layer keeps
// compiled programs per context, so only the first call compiles.

#include <opencv2/core/ocl.hpp>
#include <string>

namespace vlq::opencl_vlq {

// Creates kernel `name` from `source` with empty build options. On failure
// logs "Opencl Kernel Error :<name> create error" and the build log at ERROR
// and returns false.
bool buildKernel(cv::ocl::Kernel& kernel, const char* name, const std::string& source);

// Runs the kernel over cols x rows work items in 16 x 16 groups and waits for
// it. On failure logs `failure` at ERROR and returns false.
bool runKernel(cv::ocl::Kernel& kernel, int cols, int rows, const char* failure);

// A device buffer handle (cl_mem) passed as a bare 8-byte kernel argument.
struct Handle {
  void* value;
};

inline int setArg(cv::ocl::Kernel& kernel, int index, const Handle& handle) {
  return kernel.set(index, &handle.value, sizeof(handle.value));
}
template <typename T>
int setArg(cv::ocl::Kernel& kernel, int index, const T& value) {
  return kernel.set(index, value);
}

// Sets the arguments in order; false when one was refused (the run then
// fails too, since an argument is missing).
template <typename... Args>
bool setArgs(cv::ocl::Kernel& kernel, const Args&... args) {
  int index = 0;
  ((index = setArg(kernel, index, args)), ...);
  return index >= 0;
}

// True when the image is a non-empty continuous buffer without an ROI offset
// of the given type, as the kernels address it through its sizes only.
bool isPackedImage(const cv::UMat& image, int type);

}  // namespace vlq::opencl_vlq
