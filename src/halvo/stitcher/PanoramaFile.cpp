#include "stitcher/PanoramaFile.h"

#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>

#include "model/ImageMetadata.h"

namespace {

// Beside `dst` with the same extension, so the encoder is chosen the same way;
// the serial keeps two files of one process apart.
std::string temporaryPathFor(const std::string& dst) {
  static std::atomic<unsigned> serial{0};
  boost::filesystem::path target(dst);
  return (target.parent_path() /
          (target.stem().string() + ".partial-" + std::to_string(getpid()) + "-" +
           std::to_string(serial++) + target.extension().string()))
      .string();
}

}  // namespace

bool PanoramaFile::readPhoto(const std::string& path, cv::Mat& image, std::string& error) {
  try {
    image = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    image.release();
    error = e.what();
    return false;
  }
  if (image.empty()) {
    error = "cannot read the image";
    return false;
  }
  return true;
}

bool PanoramaFile::isFolder(const std::string& folder) {
  boost::system::error_code code;
  return boost::filesystem::is_directory(folder, code);
}

bool PanoramaFile::checkOutput(const std::string& dst, std::string& error) {
  boost::filesystem::path target(dst);
  const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  if (!isFolder(folder)) {
    error = "output folder does not exist";
    return false;
  }
  if (!cv::haveImageWriter(dst)) {
    error = "unknown output image type (extension \"" + target.extension().string() + "\")";
    return false;
  }
  return true;
}

bool PanoramaFile::write(const std::string& dst, const cv::Mat& pano, std::string& error) {
  const std::string temp = temporaryPathFor(dst);
  bool written = false;
  errno = 0;
  try {
    written = cv::imwrite(temp, pano);
  } catch (const cv::Exception& e) {
    error = e.what();
  }
  if (!written) {
    if (error.empty()) error = errno != 0 ? std::strerror(errno) : "the image encoder failed";
    std::remove(temp.c_str());
    return false;
  }
  ImageMetadata(temp).writeSphericalMetadata();
  if (std::rename(temp.c_str(), dst.c_str()) != 0) {
    error = std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}
