#pragma once
// A JPEG read by libjpeg itself, as OpenCV 4.6's decoder reads it: the header
// and the Exif orientation the decoder applies and, for the whole file, every
// scan's coefficients, with libjpeg's warnings sorted into damage (pixels the
// decoder fills with grey while OpenCV calls the image good) and quirks
// (pixels whole). OpenCV gives no way to see those warnings.
#include <string>

#include "utils/ImageInfo.h"

namespace jpeg_inspector {

// The file starts as a JPEG does.
bool isJpeg(const std::string& data);

// The header (size, orientation) of `data`, a prefix of the file unless
// `whole`; with `needComplete` also every scan. False with the reason in
// `error`, and with `more` set when the prefix ends before the header does.
bool inspect(const std::string& data, bool whole, ImageInfo& info, bool needComplete, std::string& error,
             bool* more = nullptr);

}  // namespace jpeg_inspector
