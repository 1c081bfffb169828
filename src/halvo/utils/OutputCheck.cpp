/*
 * Decides whether an output path and size can be written, and gives the reason when they cannot.
 * The raw and the image check both start with the folder and the existing target, then judge the
 * extension, then the size, and stop at the first failure with its text in `error`. The file
 * comparison stands apart from them and works on what is on disk.
 */
#include "utils/OutputCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <opencv2/imgcodecs.hpp>

namespace {

// The extension keeps its dot and is lower case, or is empty. A dot before the last slash belongs
// to a folder, so "out.d/pano" has no extension.
std::string lowerExtension(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

int formatSideLimit(const std::string& extension) {
  if (extension == ".jpg" || extension == ".jpeg" || extension == ".jpe") {
    return OutputCheck::kMaxJpegSide;
  }
  if (extension == ".webp") return OutputCheck::kMaxWebpSide;
  return OutputCheck::kMaxSide;
}

}  // namespace

bool OutputCheck::rawMosaic(const std::string& dst, int width, int height, int eyes,
                            std::string& error) {
  if (!place(dst, error)) return false;
  // The file is a DNG whatever its name says.
  if (lowerExtension(dst) != ".dng") {
    error = "a raw job writes a DNG file: the output name must end in .dng";
    return false;
  }
  constexpr int kMinRawSide = 22;
  // The eyes are stacked, so two eyes in 4096 rows have 2048 each. One eye or fewer takes the full
  // height, which also avoids dividing by zero.
  const int perEye = eyes > 1 ? height / eyes : height;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width < kMinRawSide || perEye < kMinRawSide) {
    error = "output size " + size + " is too small for a raw panorama: at least " +
            std::to_string(kMinRawSide) + " pixels wide and " + std::to_string(kMinRawSide) +
            " rows" + (eyes > 1 ? " per eye" : "") + " are needed";
    return false;
  }
  // Evenness is asked of the eye, not of the file: 102 rows for two eyes are even, but 51 per eye
  // would start the second eye in the middle of a colour cell.
  if (width % 2 != 0 || perEye % 2 != 0) {
    error = "output size " + size + " does not hold whole 2x2 colour cells: the width and the " +
            (eyes > 1 ? std::string("eye height") : std::string("height")) + " must be even";
    return false;
  }
  // The product is widened first because two int sides can overflow: 50000 x 50000 is 2500000000,
  // above what a 32-bit int holds.
  if (width > kMaxSide || height > kMaxSide || int64_t(width) * height > kMaxPixels) {
    error = "output size " + size + " exceeds " + std::to_string(kMaxSide) + " pixels per side or " +
            std::to_string(kMaxPixels) + " pixels";
    return false;
  }
  return true;
}

bool OutputCheck::place(const std::string& dst, std::string& error) {
  const auto slash = dst.rfind('/');
  // "pano.jpg" gives ".", "/pano.jpg" gives "/" and "a/pano.jpg" gives "a".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : dst.substr(0, slash));
  struct stat info;
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "output folder does not exist";
    return false;
  }
  // Creating a name in a folder takes both write and search permission on it.
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    error = std::string("output folder is not writable: ") + std::strerror(errno);
    return false;
  }
  // A target that does not exist yet passes. stat follows links, so a symbolic link to a regular
  // file passes too.
  if (stat(dst.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? "output is an existing folder" : "output is not a regular file";
    return false;
  }
  return true;
}

bool OutputCheck::image(const std::string& dst, int width, int height, int eyes,
                        std::string& error) {
  if (!place(dst, error)) return false;
  const std::string extension = lowerExtension(dst);
  bool writable = false;
  // An exception from OpenCV's lookup becomes the ordinary "unknown type" answer. An empty
  // extension is refused without asking OpenCV.
  try {
    writable = !extension.empty() && cv::haveImageWriter(dst);
  } catch (const cv::Exception&) {
    writable = false;
  }
  if (!writable) {
    error = "unknown output image type (extension \"" + extension + "\")";
    return false;
  }
  // Writers that cannot hold an 8-bit colour panorama fail only after the stitch.
  if (extension == ".pgm" || extension == ".pbm" || extension == ".exr") {
    error = "output image type \"" + extension + "\" cannot hold a colour panorama";
    return false;
  }
  const int perEye = eyes > 1 ? height / eyes : height;
  const int limit = formatSideLimit(extension);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width < kMinSide || perEye < kMinSide) {
    error = "output size " + size + " is too small: at least " + std::to_string(kMinSide) +
            " pixels wide and " + std::to_string(kMinSide) + " rows" +
            (eyes > 1 ? " per eye" : "") + " are needed";
    return false;
  }
  // The whole height counts here, not the eye's, because all eyes share one file.
  if (width > limit || height > limit) {
    error = "output size " + size + " exceeds the " + std::to_string(limit) +
            " pixels per side that \"" + extension + "\" files can hold";
    return false;
  }
  if (int64_t(width) * height > kMaxPixels) {
    error = "output size " + size + " exceeds the limit of " + std::to_string(kMaxPixels) +
            " pixels";
    return false;
  }
  return true;
}

// Device and inode are compared, so hard links, symbolic links and different spellings of one path
// are recognised. If either path cannot be examined the answer is false, as for an output not yet
// written.
bool OutputCheck::sameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}
