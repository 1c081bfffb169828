#pragma once
// A PNG's chunks walked as libpng reads them: the size from IHDR, the Exif
// orientation from the eXIf chunk the decoder keeps, and whether the file
// reaches its IEND chunk, without reading the image data; and the image data
// read by libpng itself, for its words on damage (OpenCV's decoder only says
// that it failed).
#include <cstdint>
#include <string>

#include "utils/ImageInfo.h"

namespace png_inspector {

// The file starts with the PNG signature.
bool isPng(const std::string& data);

// The chunks of a PNG held in memory. With `needComplete`, false unless they
// reach IEND. False with the reason in `error`.
bool inspect(const std::string& data, ImageInfo& info, bool needComplete, std::string& error);

// The header-only look at the file at `path` (a regular file of at most
// `maxBytes`): its chunks are walked in the file, the image data between
// them not read.
bool inspectHeader(const std::string& path, uint64_t maxBytes, ImageInfo& info, std::string& error);

// Whether libpng reads every row of the PNG in `data` and its chunks up to
// IEND, as the decoder does: false (the decoder fails) with libpng's reason in
// `error` (a bad checksum, data that does not inflate). Its warnings leave the
// pixels whole and are not errors.
bool decodes(const std::string& data, std::string& error);

}  // namespace png_inspector
