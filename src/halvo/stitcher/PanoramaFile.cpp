#include "stitcher/PanoramaFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <opencv2/imgcodecs.hpp>

#include "OutOfMemory.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"
#include "model/ImageMetadata.h"
#include "utils/ImageFile.h"
#include "utils/JobEnding.h"
#include "utils/PartialFile.h"

namespace {

uintmax_t sizeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<uintmax_t>(info.st_size) : 0;
}

// Whether the tool left the panorama whole: not empty, and a JPEG or PNG no
// smaller than before (its tags only add segments) and still running to its
// end marker. Other formats the tool may lay out anew.
bool leftWhole(const std::string& path, uintmax_t untagged) {
  const uintmax_t size = sizeOf(path);
  if (size == 0) return false;
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool known = data.compare(0, 2, "\xFF\xD8") == 0 || data.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0;
  if (!known) return true;
  ImageInfo info;
  std::string error;
  return size >= untagged && ImageFile::inspect(data, info, true, error);
}

}  // namespace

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
  // A tool ended from outside, or one that failed, may have left the file
  // half rewritten; so may one that says it succeeded (a write it did not
  // check): such a file is written again, without the tags, never put in
  // place as it is.
  const uintmax_t untagged = sizeOf(output.path());
  bool whole = false;
  {
    ImageMetadata metadata(output.path());
    metadata.nameInMessages(dst);
    whole = metadata.writeSphericalMetadata();
  }
  if (whole && !leftWhole(output.path(), untagged)) {
    LLOG(ERROR) << "exiv2 left the panorama for " << dst << " cut short or damaged; it is written again without "
                   "spherical metadata";
    whole = false;
  }
  if (!whole && !encode()) return false;
  if (completesJob) job_ending::destinationCompleting();
  return output.commit(error);
}
