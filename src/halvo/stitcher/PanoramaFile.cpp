#include "stitcher/PanoramaFile.h"

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <new>
#include <opencv2/imgcodecs.hpp>

#include "OutOfMemory.h"
#include "av_toolbox/memory_limits.h"
#include "model/ImageMetadata.h"
#include "utils/ImageFile.h"
#include "utils/JobEnding.h"
#include "utils/PartialFile.h"

bool PanoramaFile::readPhoto(const std::string& path, cv::Mat& image, std::string& error) {
  return ImageFile::read(path, image, error);
}

bool PanoramaFile::isFolder(const std::string& folder) {
  boost::system::error_code code;
  return boost::filesystem::is_directory(folder, code);
}

bool PanoramaFile::write(const std::string& dst, const cv::Mat& pano, bool completesJob, std::string& error) {
  PartialFile output(dst);
  if (!output.registered()) {
    error = "cannot create its temporary file: " + output.problem();
    return false;
  }
  const auto encode = [&] {
    bool written = false;
    errno = 0;
    try {
      written = cv::imwrite(output.path(), pano);
    } catch (const cv::Exception& e) {
      if (vlq::outOfMemory()) throw;
      error = e.what();
    }
    // OpenCV's encoders turn memory that ran out into a plain false: the
    // job's memory, not this file's.
    if (!written && vlq::MemoryNearlyFull()) throw std::bad_alloc();
    if (!written && error.empty()) error = errno != 0 ? std::strerror(errno) : "the image encoder failed";
    return written;
  };
  if (!encode()) return false;
  // A tool ended from outside may have left the file half rewritten: it is
  // written again, without the tags, never put in place as it is.
  if (!ImageMetadata(output.path()).writeSphericalMetadata() && !encode()) return false;
  if (completesJob) job_ending::destinationCompleting();
  return output.commit(error);
}
