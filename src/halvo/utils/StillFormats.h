#pragma once
// The endings a still panorama may be written to and what each means here:
// the format OpenCV writes for it, whether the job encodes it in memory,
// whether the metadata tool is given it, how large a side it holds. The
// output check, the writer and the metadata step read this one list.
#include <string>
#include <vector>

namespace still_formats {

// Sides: libjpeg's JPEG_MAX_DIMENSION, WebP's limit, and any other format's.
constexpr int kMaxJpegSide = 65500;
constexpr int kMaxWebpSide = 16383;
constexpr int kMaxSide = 65535;

enum class Format {
  kJpeg,
  kPng,
  kTiff,
  kWebp,
  kJpeg2000,
  kBmp,
  kGrey,       // .pgm, .pbm: no colour
  kFloat,      // .exr: floating point only
  kUncounted,  // the rest OpenCV writes (Netpbm, Sun raster, Radiance, PFM)
  kUnknown,    // an ending not in the list
};

// The lower-case ending of the file name in `path` (".jpg"), or "" when the
// name has none.
std::string ending(const std::string& path);

// The format `path`'s ending stands for (any case).
Format formatOf(const std::string& path);

// Every ending in the list, the usual ones first (for messages).
const std::vector<std::string>& endings();

// JPEG, PNG, TIFF and WebP: compressed in memory to a fraction of the
// picture. The others OpenCV writes as large as the picture, or only through
// a file of its own in /tmp, which a signal could leave behind there.
bool encodedInMemory(Format format);

// The formats Exiv2 opens among those written (it refuses to write a BMP,
// which then has no tags and an ERROR saying so).
bool givenToTool(Format format);

// A colour panorama of 8 bits per channel can be written.
bool holdsColour(Format format);

// The largest side the format holds.
int sideLimit(Format format);

}  // namespace still_formats
