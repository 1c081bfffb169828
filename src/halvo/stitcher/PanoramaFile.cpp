#include "stitcher/PanoramaFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The panorama in dst's format, in memory: the same bytes are written again
// when the metadata tool's file cannot be trusted, and decode to the pixels
// a viewer sees.
bool encode(const std::string& dst, const cv::Mat& pano, std::vector<uchar>& bytes, std::string& error) {
  const auto dot = dst.rfind('.');
  const auto slash = dst.rfind('/');
  const bool named = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string ending = named ? dst.substr(dot) : "";
  bool encoded = false;
  try {
    encoded = cv::imencode(ending, pano, bytes);
  } catch (const cv::Exception& e) {
    if (vlq::outOfMemory()) throw;
    error = e.what();
  }
  // OpenCV's encoders turn memory that ran out into a plain false: the
  // job's memory, not this file's.
  if (!encoded && vlq::MemoryNearlyFull()) throw std::bad_alloc();
  if ((!encoded || bytes.empty()) && error.empty()) error = "the image encoder failed";
  return encoded && !bytes.empty();
}

// Writes `bytes` over the file at `path`, every write and the close checked:
// a full disk or a file-size limit is an error here, never a cut file.
bool writeWhole(const std::string& path, const std::vector<uchar>& bytes, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = std::strerror(wrote < 0 ? errno : ENOSPC);
      close(fd);
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  if (close(fd) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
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
  if (lstat(path.c_str(), &info) != 0) {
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
  std::vector<uchar> bytes;
  if (!encode(dst, pano, bytes, error)) return false;
  PartialFile output(dst);
  if (!output.registered()) {
    error = "cannot create its temporary file: " + output.problem();
    return false;
  }
  if (!writeWhole(output.path(), bytes, error)) return false;
  // A tool ended from outside, or one that failed, may have left the file
  // half rewritten; so may one that says it succeeded (a write it did not
  // check): the file is read back, and one that does not decode to the
  // panorama is written again, without the tags, never put in place as it is.
  bool ran = false;
  bool whole = true;
  {
    ImageMetadata metadata(output.path());
    metadata.nameInMessages(dst);
    whole = metadata.writeSphericalMetadata(ran);
  }
  cv::Mat decodedBytes;
  std::string why;
  if (ran && whole && !readsBack(output.path(), pano, bytes, decodedBytes, why)) {
    LLOG(ERROR) << "exiv2 left the panorama for " << dst << " cut short or damaged (" << why
                << "); it is written again without spherical metadata";
    whole = false;
  }
  if (!whole && !writeWhole(output.path(), bytes, error)) return false;
  // What is put in place is what was read back.
  if ((!ran || !whole) && !readsBack(output.path(), pano, bytes, decodedBytes, why)) {
    error = "the written file does not read back: " + why;
    return false;
  }
  if (completesJob) job_ending::destinationCompleting();
  return output.commit(error);
}
