/*
 * Finds out whether OpenCL has a device to run on and lets that answer be passed around as text. A
 * probe asks OpenCV for GPU devices first and falls back to its default context. isOpenclAvailable
 * uses the probe handed to useOpenclProbe if there is one, otherwise makes its own, then logs the
 * devices and returns the verdict. serialize and parse turn a probe into tab-separated lines and
 * back. The handed-over probe is process-wide state behind a mutex.
 */
#include <iostream>
#include <mutex>
#include <opencv2/core/ocl.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <sstream>

#include "SeamlessBlender/SeamlessBlender.h"
#include "llog.h"

namespace vlq {

namespace {

SeamlessBlender::OpenclDevice describe(const cv::ocl::Device& device) {
  SeamlessBlender::OpenclDevice info;
  info.name = device.name();
  info.available = device.available();
  info.imageSupport = device.imageSupport();
  info.openclCVersion = device.OpenCL_C_Version();
  info.maxWorkGroupSize = device.maxWorkGroupSize();
  // Bytes to whole megabytes, rounded down.
  info.globalMemMb = device.globalMemSize() / 1048576;
  return info;
}

std::vector<SeamlessBlender::OpenclDevice> describe(const cv::ocl::Context& context) {
  std::vector<SeamlessBlender::OpenclDevice> devices;
  for (size_t i = 0; i < context.ndevices(); ++i) devices.push_back(describe(context.device(i)));
  return devices;
}

void logDevices(const std::vector<SeamlessBlender::OpenclDevice>& devices) {
  LLOG(INFO) << devices.size() << " GPU devices are detected.\n";
  for (const auto& device : devices) {
    LLOG(INFO) << "\nGPU name:         " << device.name
               << "\navailable:        " << (device.available ? "true" : "false")
               << "\nimageSupport:     " << (device.imageSupport ? "true" : "false")
               << "\nOpenCL_C_Version: " << device.openclCVersion
               << "\nmaxWorkGroupSize: " << device.maxWorkGroupSize
               << "\nglobalMemSize:    " << device.globalMemMb << "M";
  }
}

// OpenCV's OpenCL layer logs its own errors to standard error while it looks
// for devices ("Requested OpenCL device not found..." on every machine without
// a GPU); the probe's own lines say what matters, so OpenCV is quiet meanwhile.
class QuietOpenCvLog {
 public:
  // setLogLevel returns the level it replaces, which is kept for the destructor. The level is
  // global to OpenCV, so other threads' OpenCV messages are silenced for the same time.
  QuietOpenCvLog()
      : saved_(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)) {}
  ~QuietOpenCvLog() { cv::utils::logging::setLogLevel(saved_); }
  // A copy would restore the level a second time, possibly undoing a later change.
  QuietOpenCvLog(const QuietOpenCvLog&) = delete;
  QuietOpenCvLog& operator=(const QuietOpenCvLog&) = delete;

 private:
  cv::utils::logging::LogLevel saved_;
};

// Guards the two variables below, which must change together.
std::mutex told_mutex;
bool told = false;
SeamlessBlender::OpenclProbe told_probe;

// Tabs and line ends would split a field.
std::string field(std::string text) {
  // The replacement is one-way: parse returns such a name with spaces in it.
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

SeamlessBlender::OpenclProbe SeamlessBlender::probeOpencl() {
  // Lives until the function returns, so the level is restored on every path.
  const QuietOpenCvLog quiet;
  OpenclProbe probe;
  probe.have = cv::ocl::haveOpenCL();
  if (!probe.have) return probe;

  cv::ocl::Context gpu;
  probe.gpuContext = gpu.create(cv::ocl::Device::TYPE_GPU);
  // The device count decides, not the result of create, which is only recorded for the log.
  if (gpu.ndevices() > 0) {
    probe.devices = describe(gpu);
    probe.usable = true;
    return probe;
  }
  // No GPU: the OpenCL layer alone is not enough, since kernels would have no
  // device to run on. OpenCV's default context honours OPENCV_OPENCL_DEVICE
  // (e.g. ":CPU:"), which is how a CPU device is chosen on purpose.
  if (cv::ocl::useOpenCL()) {
    const cv::ocl::Context& chosen = cv::ocl::Context::getDefault(false);
    if (chosen.ndevices() > 0) {
      probe.devices = describe(chosen);
      // gpuContext keeps the answer of the GPU attempt, so a probe can be usable on a CPU device
      // although no GPU context was made.
      probe.usable = true;
      return probe;
    }
  }
  // The GPU context has no devices at this point, so the list is empty.
  probe.devices = describe(gpu);
  return probe;
}

// A later call replaces the earlier probe, and nothing here clears it again.
void SeamlessBlender::useOpenclProbe(const OpenclProbe& probe) {
  std::lock_guard<std::mutex> lock(told_mutex);
  told = true;
  told_probe = probe;
}

bool SeamlessBlender::isOpenclAvailable() {
  OpenclProbe probe;
  bool given;
  {
    // The probe is copied out under the lock, so that probing and logging run without holding it.
    std::lock_guard<std::mutex> lock(told_mutex);
    given = told;
    if (given) probe = told_probe;
  }
  // This result is not stored: without a handed-over probe, every call probes again.
  if (!given) probe = probeOpencl();
  std::cout << " have OpenCL ? :" << probe.have << std::endl;
  if (!probe.have) return false;
  if (!probe.gpuContext) LLOG(ERROR) << "Failed creating the context...\n";
  logDevices(probe.devices);
  return probe.usable;
}

std::string SeamlessBlender::serialize(const OpenclProbe& probe) {
  std::ostringstream out;
  out << "have\t" << probe.have << "\ngpu\t" << probe.gpuContext << "\nusable\t" << probe.usable << "\n";
  for (const auto& device : probe.devices) {
    // Seven fields, the count parse insists on. The last is a number and so never empty; getline
    // would drop an empty last field and leave six.
    out << "device\t" << field(device.name) << "\t" << device.available << "\t" << device.imageSupport << "\t"
        << field(device.openclCVersion) << "\t" << device.maxWorkGroupSize << "\t" << device.globalMemMb << "\n";
  }
  out << "end\n";
  return out.str();
}

// Fills a local probe and assigns it only at the end, so `probe` is untouched on failure. A
// repeated key takes its last value, a missing one keeps its default, and an unknown one fails.
bool SeamlessBlender::parse(const std::string& text, OpenclProbe& probe) {
  std::istringstream in(text);
  std::string line;
  OpenclProbe read;
  bool ended = false;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string part;
    while (std::getline(parts, part, '\t')) fields.push_back(part);
    // An empty line yields no fields and is refused.
    if (fields.empty()) return false;
    if (fields[0] == "end") {
      ended = true;
      break;
    }
    if (fields[0] == "device" && fields.size() == 7) {
      OpenclDevice device;
      device.name = fields[1];
      device.available = fields[2] == "1";
      device.imageSupport = fields[3] == "1";
      device.openclCVersion = fields[4];
      // stoull throws on text without a leading number and on values too large for it.
      try {
        device.maxWorkGroupSize = std::stoull(fields[5]);
        device.globalMemMb = std::stoull(fields[6]);
      } catch (const std::exception&) {
        return false;
      }
      read.devices.push_back(device);
    } else if (fields.size() == 2 && (fields[1] == "0" || fields[1] == "1")) {
      const bool value = fields[1] == "1";
      if (fields[0] == "have") {
        read.have = value;
      } else if (fields[0] == "gpu") {
        read.gpuContext = value;
      } else if (fields[0] == "usable") {
        read.usable = value;
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  // Without the end line the text was cut short, even if every line read so far was well formed.
  if (!ended) return false;
  probe = read;
  return true;
}

bool SeamlessBlender::isCudaAvailable() {
  LLOG(INFO) << "not define __USE_CUDA__";
  return false;
}

}  // namespace vlq
