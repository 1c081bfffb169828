/*
 * Builds and runs OpenCL kernels for the wrappers and turns failures into a log entry and a false
 * result. buildKernel first test-compiles a program text through the plain OpenCL API, then lets
 * OpenCV make the kernel. The texts that compiled are remembered in a set shared by all threads
 * under a mutex. runKernel blocks until the device is done, so callers may read results or release
 * buffers right after it.
 */
#include "Opencl/OpenclKernel.h"

// Must stand before the include of cl.h, which reads it to choose the API level it declares.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <functional>
#include <mutex>
#include <unordered_set>

#include "llog.h"

namespace vlq::opencl_vlq {

namespace {

// OpenCV prints the build log of a program that does not compile straight to
// standard output. So each program text is first built here once per process;
// a failure leaves its log for our log and never reaches OpenCV.
bool compilesOnDevice(const std::string& source, std::string& log) {
  static std::mutex mutex;
  static std::unordered_set<size_t> compiled;
  const size_t key = std::hash<std::string>()(source);
  {
    // The lock is not held during the build, so a slow compile does not block other threads. Two
    // threads may then build the same text, and the set still keeps one key.
    std::lock_guard<std::mutex> lock(mutex);
    if (compiled.count(key)) return true;
  }
  auto* context = static_cast<cl_context>(cv::ocl::Context::getDefault().ptr());
  auto* device = static_cast<cl_device_id>(cv::ocl::Device::getDefault().ptr());
  if (!context || !device) {
    log = "no OpenCL device";
    return false;
  }
  const char* text = source.c_str();
  const size_t length = source.size();
  cl_int status = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(context, 1, &text, &length, &status);
  if (!program || status != CL_SUCCESS) {
    log = "clCreateProgramWithSource failed: " + std::to_string(status);
    return false;
  }
  // The empty options match those buildKernel gives to OpenCV, so both compile the same thing.
  // Without a callback the call waits for the build.
  status = clBuildProgram(program, 1, &device, "", nullptr, nullptr);
  if (status != CL_SUCCESS) {
    size_t size = 0;
    // The first query gets the size, the second the text. The size counts the terminating zero,
    // which c_str() cuts off below.
    clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    std::string text(size, '\0');
    if (size > 0) {
      clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, text.data(), nullptr);
    }
    log = "status " + std::to_string(status) + "\n" + text.c_str();
  }
  clReleaseProgram(program);
  if (status != CL_SUCCESS) return false;
  std::lock_guard<std::mutex> lock(mutex);
  // Only successes are recorded, so a failing text is built again at the next call and yields its
  // log again.
  compiled.insert(key);
  return true;
}

}  // namespace

bool buildKernel(cv::ocl::Kernel& kernel, const char* name, const std::string& source) {
  std::string log;
  bool made = false;
  try {
    // With OpenCL switched off in OpenCV the trial build is skipped, and kernel.create alone
    // decides.
    if (cv::ocl::useOpenCL() && !compilesOnDevice(source, log)) {
      made = false;
    } else {
      cv::String message;
      cv::ocl::ProgramSource program(source);
      made = kernel.create(name, program, "", &message) && !kernel.empty();
      if (!made) log = message;
    }
  } catch (const cv::Exception& e) {
    log = e.what();
    made = false;
  }
  if (made) return true;
  LLOG(ERROR) << "Opencl Kernel Error :" << name << " create error";
  if (!log.empty()) LLOG(ERROR) << "build log of " << name << ":\n" << log;
  return false;
}

bool runKernel(cv::ocl::Kernel& kernel, int cols, int rows, const char* failure) {
  size_t global[2] = {static_cast<size_t>(cols), static_cast<size_t>(rows)};
  // OpenCV rounds the global size up to whole groups: 100 x 50 runs as 112 x 64 items. Each kernel
  // must therefore return early for items outside its image.
  size_t local[2] = {16, 16};
  bool ran = false;
  try {
    // The size test comes first because a negative int turns into a huge size_t above. The final
    // true makes the call wait for completion.
    ran = cols > 0 && rows > 0 && kernel.run(2, global, local, true);
  } catch (const cv::Exception& e) {
    LLOG(ERROR) << e.what();
    ran = false;
  }
  if (!ran) LLOG(ERROR) << failure;
  return ran;
}

// Continuity alone is not enough: a block of full rows taken from the middle of an image is
// continuous but starts at a non-zero offset.
bool isPackedImage(const cv::UMat& image, int type) {
  return !image.empty() && image.type() == type && image.isContinuous() && image.offset == 0 &&
         image.dims == 2;
}

}  // namespace vlq::opencl_vlq
