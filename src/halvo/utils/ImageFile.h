#pragma once
// Reading input photos without trusting them: only regular files are opened
// (a FIFO or a device would block or never end), the size in the header is
// checked before any pixel is decoded (a small file can claim gigabytes), the
// file must be complete (a truncated JPEG decodes to a grey smear with only a
// warning on standard error), and OpenCV's exceptions become a reason text,
// except memory that ran out: that is thrown on, as it is not the file's fault
// (vlq::OutOfMemoryFor naming the file when its bytes do not fit).
// JPEG and PNG are read; other formats are refused.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/ImageInfo.h"

class ImageFile {
 public:
  // Sides and pixel count a lens photo may have: far above any camera, small
  // enough that six decoded photos fit in memory.
  static constexpr int kMinSide = 2;
  static constexpr int kMaxSide = 16384;
  static constexpr int64_t kMaxPixels = 100000000;
  static constexpr int64_t kMaxBytes = int64_t(512) << 20;

  // The header's size and format. False with the reason in `error` when the
  // path is not a readable regular file, not JPEG or PNG, cut short before
  // the pixels, or of a size outside the limits above. width and height are
  // the stored size; the Exif orientation read with them gives the size the
  // photo is shown (and decoded) at. A JPEG's header is read by libjpeg, as
  // the decoder reads it, and its Exif as OpenCV's reader takes it (the first
  // APP1 segment before the first scan); a PNG's by walking its chunks up to
  // IEND (an eXIf chunk may follow the image data) without reading the data.
  static bool readInfo(const std::string& path, ImageInfo& info, std::string& error);

  // readInfo's checks on the whole file, without decoding a JPEG's pixels:
  // the file is complete and libjpeg reads all of a JPEG's coefficients
  // without a sign of damage (a premature end, corrupt entropy data, a lost
  // restart marker, scan data left over after a scan's last block), or
  // libpng all of a PNG's rows and chunks, so `read` would not fail on damage
  // (for a check before the work that decodes the photo anyway). Warnings that
  // leave the pixels whole are quirks, not damage: they are in info.quirks,
  // for PhotoQuirks to name.
  static bool readComplete(const std::string& path, ImageInfo& info, std::string& error);

  // Decodes the whole photo to 8-bit BGR as cv::imread(path, IMREAD_COLOR)
  // would (EXIF orientation applied). Beyond readInfo's checks the file must
  // be complete (a JPEG's last scan ends in its end marker, a PNG reaches its
  // IEND chunk), a JPEG's scans whole as readComplete finds them, and it must
  // decode to the header's size. `info` gets what the look at its bytes found
  // (its quirks with it).
  static bool read(const std::string& path, cv::Mat& image, std::string& error, ImageInfo* info = nullptr);

  // Reads one photo per lens in order, as `read` does, and checks that all
  // have one size. Logs one ERROR per problem naming the files and the
  // reason; a size that differs from the most common one is blamed on its
  // own file (with its lens: the files are group 0's, in lens order). When
  // all are read, one WARNING per kind of quirk names the photos showing it.
  static bool readSet(const std::vector<std::string>& files, std::vector<cv::Mat>& images);
};
