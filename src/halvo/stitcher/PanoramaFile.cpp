#include "stitcher/PanoramaFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "OutOfMemory.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"
#include "model/ImageMetadata.h"
#include "utils/JobEnding.h"
#include "utils/PartialFile.h"

namespace {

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

// The whole content of the file at `path` (a descriptor's path).
bool readWhole(const std::string& path, std::vector<uchar>& bytes, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bytes.clear();
  uchar buffer[1 << 16];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  close(fd);
  return true;
}

// The panorama in dst's format, written into the temporary file; `bytes`
// keeps the encoding, written again when the metadata tool's file cannot be
// trusted. Into memory, then through the file's descriptor: never by its
// name, which the ending may have removed meanwhile. The other formats are
// written by name, as a step the ending waits for, and their bytes read back.
bool encode(const std::string& dst, const cv::Mat& pano, PartialFile& output, std::vector<uchar>& bytes,
            std::string& error) {
  bool written = false;
  errno = 0;
  try {
    if (encodesInMemory(dst)) {
      written = cv::imencode(dst.substr(dst.rfind('.')), pano, bytes) && !bytes.empty();
      if (written && !output.write(bytes, error)) return false;
    } else {
      written = output.writeByName([&] { return cv::imwrite(output.path(), pano); });
      if (written && !readWhole(output.descriptorPath(), bytes, error)) return false;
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
}

bool samePixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Reads the file at `path` back as a viewer would (header and every pixel,
// orientation applied): it must be a regular file that decodes to the
// panorama, pixel for pixel, or, for a lossy format, to what its own encoding
// `bytes` decodes to. `decodedBytes` keeps that decode for a second look.
bool readsBack(const std::string& path, const cv::Mat& pano, const std::vector<uchar>& bytes,
               cv::Mat& decodedBytes, std::string& why) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    why = std::string("it is gone (") + std::strerror(errno) + ")";
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "it is no longer a regular file";
    return false;
  }
  // Tags add some kilobytes; a file far beyond is another picture, not
  // decoded at all.
  constexpr uintmax_t kRoomForTags = uintmax_t(64) << 20;
  const uintmax_t size = static_cast<uintmax_t>(info.st_size);
  if (size == 0) {
    why = "it is empty";
    return false;
  }
  if (size > bytes.size() + kRoomForTags) {
    why = "it grew from " + std::to_string(bytes.size()) + " to " + std::to_string(size) + " bytes";
    return false;
  }
  cv::Mat decoded;
  try {
    decoded = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    if (vlq::outOfMemory()) throw;
    decoded.release();
  }
  const std::string expected = std::to_string(pano.cols) + " x " + std::to_string(pano.rows);
  if (decoded.empty()) {
    if (vlq::MemoryNearlyFull()) throw std::bad_alloc();
    why = "it does not decode (" + std::to_string(size) + " bytes)";
    return false;
  }
  if (decoded.size() != pano.size()) {
    why = "it decodes to " + std::to_string(decoded.cols) + " x " + std::to_string(decoded.rows) + ", not " + expected;
    return false;
  }
  if (samePixels(decoded, pano)) return true;
  if (decodedBytes.empty()) {
    try {
      decodedBytes = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
      if (vlq::outOfMemory()) throw;
      decodedBytes.release();
    }
    if (decodedBytes.empty() && vlq::MemoryNearlyFull()) throw std::bad_alloc();
  }
  if (samePixels(decoded, decodedBytes)) return true;
  cv::Mat differs;
  if (decodedBytes.size() == decoded.size() && decodedBytes.type() == decoded.type()) {
    cv::Mat difference;
    cv::absdiff(decoded, decodedBytes, difference);
    cv::cvtColor(difference, differs, cv::COLOR_BGR2GRAY);
  }
  why = differs.empty() ? std::string("its pixels are not the panorama's")
                        : std::to_string(cv::countNonZero(differs)) + " of " + std::to_string(decoded.total()) +
                              " pixels differ from the panorama's";
  return false;
}

}  // namespace

bool PanoramaFile::write(const std::string& dst, const cv::Mat& pano, bool completesJob, std::string& error) {
  PartialFile output(dst);
  if (!output.registered()) {
    error = "cannot create its temporary file: " + output.problem();
    return false;
  }
  std::vector<uchar> bytes;
  if (!encode(dst, pano, output, bytes, error)) return false;
  // The file itself, never its name, for the tool and the read-back.
  const std::string file = output.descriptorPath();
  // A tool ended from outside, or one that failed, may have left the file
  // half rewritten; so may one that says it succeeded (a write it did not
  // check): the file is read back, and one that does not decode to the
  // panorama is written again, without the tags, never put in place as it is.
  bool ran = false;
  bool whole = true;
  {
    ImageMetadata metadata(file);
    metadata.nameInMessages(dst);
    whole = metadata.writeSphericalMetadata(ran);
  }
  cv::Mat decodedBytes;
  std::string why;
  if (ran && whole && !readsBack(file, pano, bytes, decodedBytes, why)) {
    LLOG(ERROR) << "exiv2 left the panorama for " << dst << " cut short or damaged (" << why
                << "); it is written again without spherical metadata";
    whole = false;
  }
  if (!whole && !output.write(bytes, error)) return false;
  // What is put in place is what was read back.
  if ((!ran || !whole) && !readsBack(file, pano, bytes, decodedBytes, why)) {
    error = "the written file does not read back: " + why;
    return false;
  }
  if (completesJob) job_ending::destinationCompleting();
  return output.commit(error);
}
