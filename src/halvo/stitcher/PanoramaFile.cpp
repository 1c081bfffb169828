#include "stitcher/PanoramaFile.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>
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

// The endings encoded into memory: OpenCV's compressed ones, whose bytes are
// a fraction of the picture. The others OpenCV writes as large as the
// picture itself, or only through a file of its own in /tmp, which a signal
// could leave behind there.
bool encodesInMemory(const std::string& path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ending = path.substr(dot);
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* known : {".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"}) {
    if (ending == known) return true;
  }
  return false;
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
      // Into memory, then through the file's descriptor: never by its name,
      // which the ending may have removed meanwhile.
      if (encodesInMemory(dst)) {
        std::vector<unsigned char> bytes;
        written = cv::imencode(dst.substr(dst.rfind('.')), pano, bytes);
        if (written && !output.write(bytes, error)) return false;
      } else {
        written = output.writeByName([&] { return cv::imwrite(output.path(), pano); });
      }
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
  const uintmax_t untagged = sizeOf(output.descriptorPath());
  bool whole = false;
  {
    // The tool too works on this very file, never on its name.
    ImageMetadata metadata(output.descriptorPath());
    metadata.nameInMessages(dst);
    whole = metadata.writeSphericalMetadata();
  }
  if (whole && !leftWhole(output.descriptorPath(), untagged)) {
    LLOG(ERROR) << "exiv2 left the panorama for " << dst << " cut short or damaged; it is written again without "
                   "spherical metadata";
    whole = false;
  }
  if (!whole && !encode()) return false;
  if (completesJob) job_ending::destinationCompleting();
  return output.commit(error);
}
