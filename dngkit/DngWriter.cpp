/*
 * Writes a negative as a DNG through libtiff, with the raw mosaic either in IFD 0 or in a SubIFD
 * behind a small preview. Both public functions only differ in how they open the file; the shared
 * path checks the negative, opens, drives the writer and closes. For each directory the tags come
 * first, then the rows, then the call that ends it, because libtiff applies tags to the current
 * directory. The first failing step stops the chain, and its text plus libtiff's messages becomes
 * the caller's error.
 */
#include <functional>
#include <opencv2/imgproc.hpp>

#include "DngFile.h"
#include "DngTags.h"
#include "TiffTags.h"

namespace vlq {
namespace dng {

namespace {

// The reader this file needs at least: uncompressed CFA data and the tags
// above date from DNG 1.1.
const std::vector<double> kVersion = {1, 4, 0, 0};
const std::vector<double> kBackwardVersion = {1, 1, 0, 0};

// Strips of about 1 MiB: few directory entries, and no strip over the 2 GiB
// some readers allow.
uint32_t rowsPerStrip(const cv::Mat& image) {
  // A row of 4000 16-bit samples has 8000 bytes, so a strip gets 1048576 / 8000 = 131 rows. The
  // inner maximum avoids a division by zero for an empty image; the outer one keeps one row per
  // strip when a row is longer than 1 MiB.
  const size_t row = image.cols * image.elemSize();
  return static_cast<uint32_t>(std::max<size_t>(1, (size_t(1) << 20) / std::max<size_t>(row, 1)));
}

// Borrows the handle, the messages and the error string, so all three must outlive it. Methods
// that return false have filled the error string first.
class Writer {
 public:
  Writer(TIFF* t, tiff::Messages& messages, std::string& error)
      : t_(t), messages_(messages), error_(error) {}

  // An empty list counts as a failure, because tiff::write refuses it; optional values therefore
  // need a check before the call.
  bool set(uint16_t tag, uint16_t type, const std::vector<double>& numbers, const char* name) {
    if (tiff::write(t_, tag, type, numbers)) return true;
    return fail(std::string("cannot set ") + name);
  }
  bool setText(uint16_t tag, const std::string& text, const char* name) {
    // Empty text leaves the tag out and still succeeds, so make and model are optional.
    if (text.empty() || tiff::writeText(t_, tag, text)) return true;
    return fail(std::string("cannot set ") + name);
  }
  bool fail(const std::string& what) {
    error_ = what + (messages_.errors.empty() ? "" : ": " + messages_.errors);
    return false;
  }

  // IFD 0's identity and colour: who made the negative and how to colour it.
  bool identityAndColour(const Negative& n) {
    if (!set(kDngVersion, 1, kVersion, "DNGVersion") ||
        !set(kDngBackwardVersion, 1, kBackwardVersion, "DNGBackwardVersion") ||
        !setText(kMake, n.make, "Make") || !setText(kModel, n.model, "Model") ||
        !set(kOrientation, kTypeShort, {double(n.orientation)}, "Orientation") ||
        !setText(kUniqueCameraModel, n.uniqueCameraModel.empty() ? "camera" : n.uniqueCameraModel,
                 "UniqueCameraModel")) {
      return false;
    }
    // Here an empty list or an illuminant of 0 means "not given", and the tag is left out.
    if (!n.colorMatrix1.empty() && !set(kColorMatrix1, kTypeSRational, n.colorMatrix1, "ColorMatrix1")) return false;
    if (n.calibrationIlluminant1 != 0 &&
        !set(kCalibrationIlluminant1, kTypeShort, {double(n.calibrationIlluminant1)}, "CalibrationIlluminant1")) {
      return false;
    }
    if (!n.asShotNeutral.empty() && !set(kAsShotNeutral, kTypeRational, n.asShotNeutral, "AsShotNeutral")) return false;
    // These come after the named tags, so an entry with the same tag number replaces the value set
    // above.
    for (const TagValue& tag : n.colourTags) {
      if (!tiff::write(t_, tag)) return fail("cannot copy colour tag " + std::to_string(tag.tag));
    }
    if (!n.xmp.empty() &&
        TIFFSetField(t_, kXmp, static_cast<uint32_t>(n.xmp.size()), n.xmp.data()) != 1) {
      return fail("cannot set the XMP packet");
    }
    return true;
  }

  // The raw image's own tags and its samples.
  bool rawImage(const Negative& n) {
    const cv::Mat& mosaic = n.stage1;
    // The layout must be complete before the first row is written, since libtiff sizes its strips
    // from it.
    if (!TIFFSetField(t_, TIFFTAG_SUBFILETYPE, 0) ||
        !TIFFSetField(t_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(mosaic.cols)) ||
        !TIFFSetField(t_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(mosaic.rows)) ||
        !TIFFSetField(t_, TIFFTAG_BITSPERSAMPLE, 16) ||
        !TIFFSetField(t_, TIFFTAG_COMPRESSION, COMPRESSION_NONE) ||
        !TIFFSetField(t_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA) ||
        !TIFFSetField(t_, TIFFTAG_SAMPLESPERPIXEL, 1) ||
        !TIFFSetField(t_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) ||
        !TIFFSetField(t_, TIFFTAG_ROWSPERSTRIP, rowsPerStrip(mosaic))) {
      return fail("cannot set the raw image's layout");
    }
    const std::vector<double> pattern(n.cfaPattern.begin(), n.cfaPattern.end());
    const std::vector<double> repeat(n.blackLevelRepeat.begin(), n.blackLevelRepeat.end());
    const cv::Rect& area = n.activeArea;
    // The active area is stored as top, left, bottom, right: x 8, y 4, width 4000, height 3000
    // becomes 4, 8, 3004, 4008. The crop tags below take the horizontal value first.
    if (!set(kCfaRepeatPatternDim, kTypeShort, {2, 2}, "CFARepeatPatternDim") ||
        !set(kCfaPattern, 1, pattern, "CFAPattern") ||
        !set(kBlackLevelRepeatDim, kTypeShort, repeat, "BlackLevelRepeatDim") ||
        !set(kBlackLevel, kTypeRational, n.blackLevel, "BlackLevel") ||
        !set(kWhiteLevel, kTypeLong, {double(n.whiteLevel)}, "WhiteLevel") ||
        !set(kActiveArea, kTypeLong,
             {double(area.y), double(area.x), double(area.y + area.height), double(area.x + area.width)},
             "ActiveArea") ||
        !set(kDefaultCropOrigin, kTypeRational, {n.defaultCropOrigin.x, n.defaultCropOrigin.y},
             "DefaultCropOrigin") ||
        !set(kDefaultCropSize, kTypeRational, {n.defaultCropSize.width, n.defaultCropSize.height},
             "DefaultCropSize")) {
      return false;
    }
    for (int y = 0; y < mosaic.rows; ++y) {
      // Taking the pointer row by row also handles a mosaic with gaps between its rows. The cast
      // is there because libtiff's parameter isn't const.
      if (TIFFWriteScanline(t_, const_cast<uint8_t*>(mosaic.ptr(y)), static_cast<uint32_t>(y), 0) != 1) {
        return fail("cannot write row " + std::to_string(y));
      }
    }
    return true;
  }

  // A small 8-bit RGB picture of the mosaic for IFD 0 when the raw image goes
  // into a SubIFD.
  bool preview(const Negative& n) {
    cv::Mat small;
    // The longer side becomes 256 and a smaller mosaic is never enlarged: 4000 x 3000 gives 0.064
    // and 256 x 192.
    const double scale = std::min(1.0, 256.0 / std::max(n.stage1.cols, n.stage1.rows));
    cv::resize(n.stage1, small, cv::Size(), scale, scale, cv::INTER_AREA);
    double high = 0;
    cv::minMaxLoc(small, nullptr, &high);
    cv::Mat grey, rgb;
    // Stretches the brightest reduced value to 255, so a maximum of 1020 gives a factor of 0.25.
    // An all-black picture keeps the factor 1 and avoids a division by zero.
    small.convertTo(grey, CV_8U, high > 0 ? 255.0 / high : 1.0);
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    // A placeholder offset. Announcing one SubIFD makes libtiff store the next directory written
    // as that SubIFD and fill in its offset, so the raw image must directly follow the preview's
    // directory.
    uint64_t subIfd = 0;
    if (!TIFFSetField(t_, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE) ||
        !TIFFSetField(t_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(rgb.cols)) ||
        !TIFFSetField(t_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rgb.rows)) ||
        !TIFFSetField(t_, TIFFTAG_BITSPERSAMPLE, 8) ||
        !TIFFSetField(t_, TIFFTAG_COMPRESSION, COMPRESSION_NONE) ||
        !TIFFSetField(t_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) ||
        !TIFFSetField(t_, TIFFTAG_SAMPLESPERPIXEL, 3) ||
        !TIFFSetField(t_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) ||
        !TIFFSetField(t_, TIFFTAG_SUBIFD, 1, &subIfd)) {
      return fail("cannot set the preview's layout");
    }
    for (int y = 0; y < rgb.rows; ++y) {
      if (TIFFWriteScanline(t_, rgb.ptr(y), static_cast<uint32_t>(y), 0) != 1) {
        return fail("cannot write the preview");
      }
    }
    return true;
  }

  // Writes out the current directory and starts an empty one, to which later tags belong.
  bool endDirectory() { return TIFFWriteDirectory(t_) == 1 || fail("cannot write a directory"); }

 private:
  TIFF* t_;
  tiff::Messages& messages_;
  std::string& error_;
};

}  // namespace

namespace {

bool writeDngTo(const std::function<tiff::Handle(tiff::Messages&)>& open, const Negative& negative,
                std::string& error, RawLayout layout) {
  const cv::Mat& mosaic = negative.stage1;
  // Checked before opening, so an unusable negative doesn't touch an existing file. The raw layout
  // is fixed at 16 bits and one sample.
  if (mosaic.empty() || mosaic.type() != CV_16UC1) {
    error = "the raw image to write is not a 16-bit one-plane mosaic";
    return false;
  }
  if (negative.cfaName().empty()) {
    error = "the negative has no 2 x 2 CFA pattern";
    return false;
  }
  // Declared before the handle so that it is destroyed after it: libtiff can still report errors
  // into it while an early return closes the file.
  tiff::Messages messages;
  tiff::Handle handle = open(messages);
  if (!handle) {
    error = messages.errors.empty() ? "cannot create the file" : messages.errors;
    return false;
  }
  Writer writer(handle.get(), messages, error);
  if (layout == RawLayout::kSubIfd) {
    if (!writer.identityAndColour(negative) || !writer.preview(negative) || !writer.endDirectory() ||
        !writer.rawImage(negative) || !writer.endDirectory()) {
      return false;
    }
  } else if (!writer.identityAndColour(negative) || !writer.rawImage(negative) || !writer.endDirectory()) {
    return false;
  }
  // Closing flushes what is buffered: a full disk shows here.
  TIFF* t = handle.release();
  // TIFFClose returns nothing, so errors while closing show only in the messages, which are
  // therefore checked after it. The handle was released to make this close explicit and keep it
  // from happening twice.
  const bool flushed = TIFFFlush(t) == 1;
  TIFFClose(t);
  if (!flushed || !messages.errors.empty()) {
    error = messages.errors.empty() ? "cannot finish the file" : messages.errors;
    return false;
  }
  return true;
}

}  // namespace

bool writeDng(const std::string& path, const Negative& negative, std::string& error, RawLayout layout) {
  return writeDngTo([&](tiff::Messages& messages) { return tiff::create(path, messages); }, negative, error,
                    layout);
}

// The caller's descriptor stays open, because closing the handle closes only the copy.
bool writeDng(int fd, const std::string& name, const Negative& negative, std::string& error, RawLayout layout) {
  return writeDngTo([&](tiff::Messages& messages) { return tiff::createOn(fd, name, messages); }, negative,
                    error, layout);
}

}  // namespace dng
}  // namespace vlq
