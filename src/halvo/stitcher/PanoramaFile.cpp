#include "stitcher/PanoramaFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "OutOfMemory.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"
#include "model/ImageMetadata.h"
#include "stitcher/TagsOnlyCheck.h"
#include "utils/JobEnding.h"
#include "utils/PartialFile.h"
#include "utils/RegularFile.h"
#include "utils/StillFormats.h"

namespace {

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
    if (still_formats::encodedInMemory(still_formats::formatOf(dst))) {
      written = cv::imencode(dst.substr(dst.rfind('.')), pano, bytes) && !bytes.empty();
      if (written && !output.write(bytes, error)) return false;
    } else {
      written = output.writeByName([&] { return cv::imwrite(output.path(), pano); });
      std::string read;
      if (written && !regular_file::read(output.descriptorPath(), read, error, UINT64_MAX)) return false;
      bytes.assign(read.begin(), read.end());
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
// Only for a file OpenCV wrote by name, and for one whose own bytes the
// byte check cannot read: a decode is the one check left there.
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

void logRewrite(const std::string& dst, const std::string& why) {
  LLOG(ERROR) << "exiv2 left the panorama for " << dst << " cut short or damaged (" << why
              << "); it is written again without spherical metadata";
}

// Runs the metadata tool on the file and judges what it left, by the name it
// will be renamed from and by its bytes. True when the file may be put in
// place as it is (tagged, or untouched by a tool that did not run); false
// when it must be written again, its one ERROR logged.
bool tagAndCheck(const std::string& dst, const cv::Mat& pano, PartialFile& output, const std::vector<uchar>& bytes) {
  // The file itself, never its name, for the tool.
  const std::string file = output.descriptorPath();
  bool ran = false;
  bool whole = true;
  tags_only::Tags tags;
  {
    ImageMetadata metadata(file);
    metadata.nameInMessages(dst);
    tags = metadata.sphericalTags();
    whole = metadata.writeSphericalMetadata(ran);
  }
  if (!ran) return true;
  // A tool ended from outside, or one that failed, may have left the file
  // half rewritten (its ERROR is logged); one that says it succeeded is
  // believed only for what the name and the bytes show.
  std::string why;
  if (!output.nameHoldsFile(why)) {
    if (whole) logRewrite(dst, "its temporary file " + why);
    return false;
  }
  if (!whole) return false;
  const auto format = still_formats::formatOf(dst);
  const tags_only::Result result = tags_only::check(format, output.descriptor(), bytes, tags, pano.cols, pano.rows);
  switch (result.verdict) {
    case tags_only::Verdict::kTagged:
      return true;
    case tags_only::Verdict::kUntouched:
      LLOG(ERROR) << "exiv2 exited 0 but added no spherical metadata to " << dst << ": the panorama carries none";
      return true;
    case tags_only::Verdict::kChanged:
      logRewrite(dst, result.why);
      return false;
    case tags_only::Verdict::kNotChecked:
      break;
  }
  cv::Mat decodedBytes;
  if (readsBack(file, pano, bytes, decodedBytes, why)) return true;
  logRewrite(dst, why);
  return false;
}

// The kept bytes into a fresh temporary file, in place of one the tool's
// work cannot be trusted in: its name goes, whatever the tool made of it.
bool writeAgain(const std::string& dst, std::unique_ptr<PartialFile>& output, const std::vector<uchar>& bytes,
                std::string& error) {
  const std::string old = output->path();
  if (!output->discard()) LLOG(WARNING) << "the folder the tool made at " << old << " is left as it is: it is not empty";
  output = std::make_unique<PartialFile>(dst);
  if (!output->registered()) {
    error = "cannot create its temporary file: " + output->problem();
    return false;
  }
  return output->write(bytes, error);
}

}  // namespace

bool PanoramaFile::write(const std::string& dst, const cv::Mat& pano, bool completesJob, std::string& error) {
  auto output = std::make_unique<PartialFile>(dst);
  if (!output->registered()) {
    error = "cannot create its temporary file: " + output->problem();
    return false;
  }
  std::vector<uchar> bytes;
  if (!encode(dst, pano, *output, bytes, error)) return false;
  // OpenCV can report success on a file a full disk cut while it wrote it
  // by name; the bytes read back are then all there is to judge it by.
  std::string why;
  if (!still_formats::encodedInMemory(still_formats::formatOf(dst))) {
    cv::Mat decodedBytes;
    if (!readsBack(output->descriptorPath(), pano, bytes, decodedBytes, why)) {
      error = "the written file does not read back: " + why;
      return false;
    }
  }
  if (!tagAndCheck(dst, pano, *output, bytes) && !writeAgain(dst, output, bytes, error)) return false;
  if (completesJob) job_ending::destinationCompleting();
  // The name is checked once more just before the rename, and dst just
  // after it: a file that is not this one is never left in place.
  bool again = false;
  while (true) {
    switch (output->commitOwnFile(error, why)) {
      case PartialFile::Placing::kDone:
        return true;
      case PartialFile::Placing::kFailed:
        return false;
      case PartialFile::Placing::kNameTaken:
        break;
    }
    if (again) {
      error = "its temporary file " + why;
      return false;
    }
    logRewrite(dst, "its temporary file " + why);
    if (!writeAgain(dst, output, bytes, error)) return false;
    again = true;
  }
}
