/*
 * Loads a DNG into memory, then reads its tags through libtiff and its samples through LibRaw,
 * both from the same bytes. open fills the buffer; parse fills the negative and, as its last step,
 * sets the valid flag that readStage1Image and render check before decoding. open and parse first
 * reset the flag and the negative, so a failed call cannot leave an earlier file's result in use.
 * Failures return false with a reason text.
 */
#include "DngFile.h"

#include <fcntl.h>
#include <libraw/libraw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "DngTags.h"
#include "TiffTags.h"

namespace vlq {
namespace dng {

namespace {

// The colour tags of IFD 0 that a written negative carries besides the ones
// the negative names: read and written back as they are.
constexpr uint16_t kOtherColourTags[] = {
    kColorMatrix2,         kCameraCalibration1, kCameraCalibration2, kReductionMatrix1,
    kReductionMatrix2,     kAnalogBalance,      kAsShotWhiteXY,      kBaselineExposure,
    kBaselineNoise,        kBaselineSharpness,  kLinearResponseLimit, kCalibrationIlluminant2,
    kForwardMatrix1,       kForwardMatrix2};

// All or nothing: unless there are exactly N numbers, `out` keeps what it held, so an absent tag
// leaves the negative's zeros.
template <size_t N>
bool fixedBytes(const std::vector<double>& numbers, std::array<uint8_t, N>& out) {
  if (numbers.size() != N) return false;
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(numbers[i]);
  return true;
}

// A TIFF header whose first directory lies beyond the end: a file cut short
// (writers put the directory after the image data).
bool cutHeader(const std::vector<uint8_t>& data) {
  if (data.size() < 8) return false;
  const bool little = data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0;
  const bool big = data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42;
  if (!little && !big) return false;
  uint64_t offset = 0;
  // Collects the offset from its lowest byte up: bytes 4 to 7 for little-endian, 7 down to 4 for
  // big-endian. Big-endian 00 00 01 00 puts the 1 from byte 6 at shift 8, giving 256.
  for (int i = 0; i < 4; ++i) offset |= uint64_t(data[little ? 4 + i : 7 - i]) << (8 * i);
  // A directory starts with a two-byte entry count, hence + 2. The 64-bit sum cannot wrap, even
  // for offset 0xffffffff.
  return offset + 2 > data.size();
}

std::string librawText(int code) { return libraw_strerror(code); }

// Opens LibRaw on the file's bytes and unpacks the raw image.
bool unpack(LibRaw& raw, std::vector<uint8_t>& data, std::string& error) {
  // LibRaw reads from this buffer without copying it, so `data` must stay alive and unchanged
  // until unpacking is done.
  int code = raw.open_buffer(data.data(), data.size());
  if (code != LIBRAW_SUCCESS) {
    error = "the raw decoder cannot open it: " + librawText(code);
    return false;
  }
  code = raw.unpack();
  if (code != LIBRAW_SUCCESS) {
    error = "the raw decoder cannot unpack its samples: " + librawText(code);
    return false;
  }
  return true;
}

}  // namespace

bool DngFile::open(const std::string& path, std::string& error) {
  path_ = path;
  data_.clear();
  valid_ = false;
  negative_ = Negative();
  // O_NONBLOCK keeps the open itself from waiting for a writer on a FIFO. The type and size checks
  // then use the descriptor, so they apply to the very file that is read, even if the path is
  // replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat info;
  bool ok = fstat(fd, &info) == 0;
  if (!ok) {
    error = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
    ok = false;
  } else if (info.st_size > kMaxFileBytes) {
    error = "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
    ok = false;
  }
  if (ok) {
    data_.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // read may deliver less than asked, so it repeats until the size from fstat is reached. An
    // interrupted call is retried; 0 bytes before that point means the file became shorter. An
    // empty file skips the loop and succeeds with no data.
    while (done < data_.size()) {
      const ssize_t n = ::read(fd, data_.data() + done, data_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? std::strerror(errno) : "the file shrank while it was read";
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  // Drops a partly read file so that parse never sees half of it.
  if (!ok) data_.clear();
  return ok;
}

bool DngFile::parse(std::string& error) {
  valid_ = false;
  negative_ = Negative();
  tiff::Messages messages;
  tiff::Handle handle = tiff::openMemory(data_, path_, messages);
  TIFF* t = handle.get();
  if (!t) {
    error = cutHeader(data_) ? "cut short: its first directory lies past the end of the file (" +
                                   std::to_string(data_.size()) + " bytes)"
                             : "not a TIFF/DNG file" +
                                   (messages.errors.empty() ? "" : " (" + messages.errors + ")");
    return false;
  }
  Negative& n = negative_;
  // Without this tag a plain TIFF would pass as a DNG. A first byte of 0 is refused as well.
  if (!fixedBytes(tiff::numbers(t, kDngVersion), n.dngVersion) || n.dngVersion[0] < 1) {
    error = "not a DNG: IFD 0 has no DNGVersion";
    return false;
  }
  // The result is ignored on purpose: this tag may be absent and then stays 0, 0, 0, 0.
  fixedBytes(tiff::numbers(t, kDngBackwardVersion), n.dngBackwardVersion);
  n.make = tiff::text(t, kMake);
  n.model = tiff::text(t, kModel);
  n.uniqueCameraModel = tiff::text(t, kUniqueCameraModel);
  const auto orientation = tiff::numbers(t, kOrientation);
  if (!orientation.empty()) n.orientation = static_cast<uint16_t>(orientation[0]);
  n.colorMatrix1 = tiff::numbers(t, kColorMatrix1);
  const auto illuminant = tiff::numbers(t, kCalibrationIlluminant1);
  if (!illuminant.empty()) n.calibrationIlluminant1 = static_cast<uint16_t>(illuminant[0]);
  n.asShotNeutral = tiff::numbers(t, kAsShotNeutral);
  for (uint16_t tag : kOtherColourTags) {
    TagValue value;
    if (tiff::read(t, tag, value)) n.colourTags.push_back(value);
  }
  {
    uint32_t count = 0;
    const void* xmp = nullptr;
    // The returned pointer belongs to libtiff and is gone once the handle closes, so the bytes are
    // copied. Using `count` rather than a terminator keeps embedded zero bytes.
    if (TIFFGetField(t, kXmp, &count, &xmp) && xmp) {
      n.xmp.assign(static_cast<const char*>(xmp), count);
    }
  }

  // The raw IFD: IFD 0 itself, or the SubIFD whose NewSubFileType is 0.
  auto isRaw = [&]() {
    // Looks at whichever directory is current in `t`, so its answer changes after
    // TIFFSetSubDirectory. A missing tag counts as 0, the TIFF default.
    const auto type = tiff::numbers(t, kNewSubFileType);
    return type.empty() || type[0] == 0;
  };
  // The first matching SubIFD wins and stays the current directory, so all tag reads below come
  // from it. Tags that live in IFD 0 must therefore be read above this point.
  if (!isRaw()) {
    const std::vector<double> subIfds = tiff::numbers(t, kSubIfds);
    bool found = false;
    for (double offset : subIfds) {
      if (TIFFSetSubDirectory(t, static_cast<uint64_t>(offset)) && isRaw()) {
        found = true;
        break;
      }
    }
    if (!found) {
      error = "no raw image (no IFD with NewSubFileType 0)";
      return false;
    }
    n.rawInSubIfd = true;
  }

  uint32_t width = 0, height = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  // The product is taken in 64 bits, as 65535 x 65535 does not fit in 32. 16384 x 16384 is exactly
  // 2^28 pixels and passes; 20000 x 20000 is within the side limits but has too many pixels.
  if (width < kMinSide || height < kMinSide || width > kMaxSide || height > kMaxSide ||
      int64_t(width) * height > kMaxPixels) {
    error = "raw image size " + std::to_string(width) + " x " + std::to_string(height) +
            " outside " + std::to_string(kMinSide) + ".." + std::to_string(kMaxSide) +
            " per side";
    return false;
  }
  n.width = static_cast<int>(width);
  n.height = static_cast<int>(height);
  uint16_t value16 = 0;
  n.samplesPerPixel = TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &value16) ? value16 : 1;
  n.bitsPerSample = TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &value16) ? value16 : 1;
  n.compression = TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &value16) ? value16 : 1;
  n.photometric = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &value16) ? value16 : 0;

  const auto dim = tiff::numbers(t, kCfaRepeatPatternDim);
  const auto pattern = tiff::numbers(t, kCfaPattern);
  if (dim.size() == 2) {
    n.cfaRows = static_cast<int>(dim[0]);
    n.cfaCols = static_cast<int>(dim[1]);
  }
  // With any other shape or count the pattern stays all zero, which cfaName turns into an empty
  // name.
  if (n.cfaRows == 2 && n.cfaCols == 2 && pattern.size() == 4) {
    for (int i = 0; i < 4; ++i) n.cfaPattern[i] = static_cast<uint8_t>(pattern[i]);
  }
  const auto blackRepeat = tiff::numbers(t, kBlackLevelRepeatDim);
  if (blackRepeat.size() == 2) {
    n.blackLevelRepeat = {static_cast<uint16_t>(blackRepeat[0]), static_cast<uint16_t>(blackRepeat[1])};
  }
  const auto black = tiff::numbers(t, kBlackLevel);
  if (!black.empty()) n.blackLevel = black;
  const auto white = tiff::numbers(t, kWhiteLevel);
  // Without the tag, white is the largest value the bit depth holds: 12 bits give 4095. Depths
  // from 32 up are handled apart because shifting a 32-bit value by 32 is undefined.
  n.whiteLevel = white.empty() ? (n.bitsPerSample >= 32 ? 0xffffffffu : (1u << n.bitsPerSample) - 1)
                               : static_cast<uint32_t>(white[0]);
  const auto area = tiff::numbers(t, kActiveArea);  // top, left, bottom, right
  // The tag is row first while cv::Point is x first, hence the swapped indices: 8, 16, 3008, 4016
  // becomes x 16, y 8, width 4000, height 3000.
  n.activeArea = area.size() == 4 ? cv::Rect(cv::Point(static_cast<int>(area[1]), static_cast<int>(area[0])),
                                             cv::Point(static_cast<int>(area[3]), static_cast<int>(area[2])))
                                  : cv::Rect(0, 0, n.width, n.height);
  const auto cropOrigin = tiff::numbers(t, kDefaultCropOrigin);
  const auto cropSize = tiff::numbers(t, kDefaultCropSize);
  if (cropOrigin.size() == 2) n.defaultCropOrigin = cv::Point2d(cropOrigin[0], cropOrigin[1]);
  // Falls back to the active area's size, so activeArea has to be set before this.
  n.defaultCropSize = cropSize.size() == 2 ? cv::Size2d(cropSize[0], cropSize[1])
                                           : cv::Size2d(n.activeArea.width, n.activeArea.height);

  // Every strip or tile of the raw image must lie inside the file: a decoder
  // fed a cut file fills the missing part with zeros and says nothing.
  const uint32_t pieces = TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  uint64_t stored = 0;
  for (uint32_t i = 0; i < pieces; ++i) {
    int failed = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(t, i, &failed);
    const uint64_t bytes = failed ? 0 : TIFFGetStrileByteCountWithErr(t, i, &failed);
    // Testing the offset first keeps the subtraction from wrapping, and comparing with the
    // remainder avoids overflow in offset + bytes. In a 1000-byte file, a piece of 200 bytes at
    // 900 fails because only 100 remain.
    if (failed || offset > data_.size() || bytes > data_.size() - offset) {
      error = "cut short: the raw image's data runs past the end of the file (" +
              std::to_string(data_.size()) + " bytes)";
      return false;
    }
    stored += bytes;
  }
  // A lower bound, as row padding is not counted: 4000 x 3000 with one 12-bit sample needs
  // 18,000,000 bytes. It is enforced only for uncompressed data (compression 1), since compressed
  // pieces can be smaller.
  const uint64_t needed = uint64_t(n.width) * n.height * n.samplesPerPixel * n.bitsPerSample / 8;
  if (pieces == 0 || (n.compression == 1 && stored < needed)) {
    error = "cut short: the raw image holds " + std::to_string(stored) + " bytes of " +
            std::to_string(needed);
    return false;
  }
  valid_ = true;
  return true;
}

bool DngFile::readStage1Image(std::string& error) {
  if (!valid_) {
    error = "not a valid DNG";
    return false;
  }
  Negative& n = negative_;
  if (n.samplesPerPixel != 1 || n.bitsPerSample > 16) {
    error = "the raw image has " + std::to_string(n.samplesPerPixel) + " sample(s) of " +
            std::to_string(n.bitsPerSample) + " bits per pixel; one plane of at most 16 bits is read";
    return false;
  }
  auto raw = std::make_unique<LibRaw>();
  if (!unpack(*raw, data_, error)) return false;
  const libraw_image_sizes_t& sizes = raw->imgdata.sizes;
  const uint16_t* samples = raw->imgdata.rawdata.raw_image;
  // LibRaw sets raw_image only for one-sample-per-pixel data and leaves it null for images already
  // split into colours.
  if (!samples) {
    error = "the raw decoder found no one-plane mosaic in it";
    return false;
  }
  // The copy below takes its row count and length from the IFD, so a decoder image of another size
  // would be read out of bounds or sheared.
  if (sizes.raw_width != n.width || sizes.raw_height != n.height) {
    error = "the raw decoder read a " + std::to_string(sizes.raw_width) + " x " +
            std::to_string(sizes.raw_height) + " image, the raw IFD says " + std::to_string(n.width) +
            " x " + std::to_string(n.height);
    return false;
  }
  n.stage1.create(n.height, n.width, CV_16UC1);
  // raw_pitch is in bytes and may exceed the row's samples, so rows are stepped through a byte
  // pointer and copied one at a time.
  const size_t pitch = sizes.raw_pitch;
  for (int y = 0; y < n.height; ++y) {
    std::memcpy(n.stage1.ptr<uint16_t>(y), reinterpret_cast<const uint8_t*>(samples) + pitch * y,
                sizeof(uint16_t) * n.width);
  }
  return true;
}

bool DngFile::render(cv::Mat& bgr, std::string& error) {
  // Emptied first, so any failure leaves the caller with an empty image rather than an old one.
  bgr.release();
  if (!valid_) {
    error = "not a valid DNG";
    return false;
  }
  auto raw = std::make_unique<LibRaw>();
  if (!unpack(*raw, data_, error)) return false;
  // These settings must be in place before dcraw_process, which applies them while developing.
  raw->imgdata.params.output_bps = 8;
  raw->imgdata.params.use_camera_wb = 1;
  int code = raw->dcraw_process();
  if (code != LIBRAW_SUCCESS) {
    error = "the raw decoder cannot develop it: " + librawText(code);
    return false;
  }
  libraw_processed_image_t* image = raw->dcraw_make_mem_image(&code);
  if (!image) {
    error = "the raw decoder gave no image: " + librawText(code);
    return false;
  }
  // LibRaw allocated this block and must free it; the owner does so on every return path below.
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> owned(
      image, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
  if (image->type != LIBRAW_IMAGE_BITMAP || image->colors != 3 || image->bits != 8) {
    error = "the raw decoder gave " + std::to_string(image->colors) + " colours of " +
            std::to_string(image->bits) + " bits, not 8-bit RGB";
    return false;
  }
  // A view onto LibRaw's memory with tightly packed rows. cvtColor writes into storage of bgr's
  // own, so the result outlives `owned`.
  const cv::Mat rgb(image->height, image->width, CV_8UC3, image->data);
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  return true;
}

}  // namespace dng
}  // namespace vlq
