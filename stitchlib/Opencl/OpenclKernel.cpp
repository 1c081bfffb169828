#include "Opencl/OpenclKernel.h"

#include "llog.h"

namespace vlq::opencl_vlq {

bool buildKernel(cv::ocl::Kernel& kernel, const char* name, const std::string& source) {
  cv::String log;
  bool made = false;
  try {
    cv::ocl::ProgramSource program(source);
    made = kernel.create(name, program, "", &log);
  } catch (const cv::Exception& e) {
    log = e.what();
    made = false;
  }
  if (made && !kernel.empty()) return true;
  LLOG(ERROR) << "Opencl Kernel Error :" << name << " create error";
  if (!log.empty()) LLOG(ERROR) << "build log of " << name << ":\n" << log;
  return false;
}

bool runKernel(cv::ocl::Kernel& kernel, int cols, int rows, const char* failure) {
  size_t global[2] = {static_cast<size_t>(cols), static_cast<size_t>(rows)};
  size_t local[2] = {16, 16};
  bool ran = false;
  try {
    ran = cols > 0 && rows > 0 && kernel.run(2, global, local, true);
  } catch (const cv::Exception& e) {
    LLOG(ERROR) << e.what();
    ran = false;
  }
  if (!ran) LLOG(ERROR) << failure;
  return ran;
}

bool isPackedImage(const cv::UMat& image, int type) {
  return !image.empty() && image.type() == type && image.isContinuous() && image.offset == 0 &&
         image.dims == 2;
}

}  // namespace vlq::opencl_vlq
