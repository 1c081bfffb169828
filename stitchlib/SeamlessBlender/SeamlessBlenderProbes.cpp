#include <iostream>
#include <opencv2/core/ocl.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "SeamlessBlender/SeamlessBlender.h"
#include "llog.h"

namespace vlq {

namespace {

void logDevices(const cv::ocl::Context& context) {
  LLOG(INFO) << context.ndevices() << " GPU devices are detected.\n";
  for (size_t i = 0; i < context.ndevices(); ++i) {
    const cv::ocl::Device& device = context.device(i);
    LLOG(INFO) << "\nGPU name:         " << device.name()
               << "\navailable:        " << (device.available() ? "true" : "false")
               << "\nimageSupport:     " << (device.imageSupport() ? "true" : "false")
               << "\nOpenCL_C_Version: " << device.OpenCL_C_Version()
               << "\nmaxWorkGroupSize: " << device.maxWorkGroupSize()
               << "\nglobalMemSize:    " << device.globalMemSize() / 1048576 << "M";
  }
}

// OpenCV's OpenCL layer logs its own errors to standard error while it looks
// for devices ("Requested OpenCL device not found..." on every machine without
// a GPU); the probe's own lines say what matters, so OpenCV is quiet meanwhile.
class QuietOpenCvLog {
 public:
  QuietOpenCvLog()
      : saved_(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)) {}
  ~QuietOpenCvLog() { cv::utils::logging::setLogLevel(saved_); }
  QuietOpenCvLog(const QuietOpenCvLog&) = delete;
  QuietOpenCvLog& operator=(const QuietOpenCvLog&) = delete;

 private:
  cv::utils::logging::LogLevel saved_;
};

}  // namespace

bool SeamlessBlender::isOpenclAvailable() {
  const QuietOpenCvLog quiet;
  const bool have = cv::ocl::haveOpenCL();
  std::cout << " have OpenCL ? :" << have << std::endl;
  if (!have) return false;

  cv::ocl::Context gpu;
  if (!gpu.create(cv::ocl::Device::TYPE_GPU)) {
    LLOG(ERROR) << "Failed creating the context...\n";
  }
  if (gpu.ndevices() > 0) {
    logDevices(gpu);
    return true;
  }
  // No GPU: the OpenCL layer alone is not enough, since kernels would have no
  // device to run on. OpenCV's default context honours OPENCV_OPENCL_DEVICE
  // (e.g. ":CPU:"), which is how a CPU device is chosen on purpose.
  if (cv::ocl::useOpenCL()) {
    const cv::ocl::Context& chosen = cv::ocl::Context::getDefault(false);
    if (chosen.ndevices() > 0) {
      logDevices(chosen);
      return true;
    }
  }
  logDevices(gpu);
  return false;
}

bool SeamlessBlender::isCudaAvailable() {
  LLOG(INFO) << "not define __USE_CUDA__";
  return false;
}

}  // namespace vlq
