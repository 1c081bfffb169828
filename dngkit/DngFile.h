#pragma once
// Reading and writing DNG files. The calls come in the order a reader needs
// them: open (the whole file is read once), parse (tags of IFD 0 and of the
// raw IFD), isValidDng, then readStage1Image (samples, any compression) or
// render (8-bit colour). Nothing here logs: every failure comes back as a
// reason text for the caller's own line.
#include <cstdint>
#include <string>
#include <vector>

#include "DngNegative.h"

namespace vlq {
namespace dng {

class DngFile {
 public:
  // Far above any camera's raw file, far below what would exhaust memory.
  static constexpr int64_t kMaxFileBytes = int64_t(2) << 30;
  // The raw decoder takes nothing under 22 pixels a side for a raw photo.
  static constexpr int kMinSide = 22;
  static constexpr int kMaxSide = 65535;
  static constexpr int64_t kMaxPixels = int64_t(1) << 28;

  // Reads the file into memory: regular files only (a FIFO would block).
  bool open(const std::string& path, std::string& error);

  // Reads IFD 0 and the raw IFD into the negative and checks that the raw
  // image's data lies inside the file. False with the reason when the file is
  // not a TIFF, has no DNGVersion, no raw IFD, or is cut short.
  bool parse(std::string& error);
  bool isValidDng() const { return valid_; }

  // Decodes the raw IFD's samples into the negative's stage-1 image (a
  // one-plane mosaic of at most 16 bits per sample).
  bool readStage1Image(std::string& error);

  // The photo developed at default settings (camera white balance) as 8-bit
  // BGR, for the calibration.
  bool render(cv::Mat& bgr, std::string& error);

  const Negative& negative() const { return negative_; }
  Negative& negative() { return negative_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<uint8_t> data_;
  Negative negative_;
  bool valid_ = false;
};

// Where the raw image goes in a written file: IFD 0, or a SubIFD of IFD 0
// that holds a small 8-bit preview (as cameras write them).
enum class RawLayout { kIfd0, kSubIfd };

// Writes `negative` with its stage-1 image as an uncompressed DNG 1.4 at
// `path` (the caller writes to a temporary name and renames). False with the
// reason; a partly written file is left for the caller to remove.
bool writeDng(const std::string& path, const Negative& negative, std::string& error,
              RawLayout layout = RawLayout::kIfd0);
// The same into the empty file open as `fd`, written through it (never
// opened by name); `name` is the file's name in messages.
bool writeDng(int fd, const std::string& name, const Negative& negative, std::string& error,
              RawLayout layout = RawLayout::kIfd0);

}  // namespace dng
}  // namespace vlq
