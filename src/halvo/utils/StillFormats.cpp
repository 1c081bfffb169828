/*
 * Sorts output paths into formats by their ending, with one constant table as the source. ending()
 * cuts the lower-case ending from the name and formatOf() searches the table for it. The functions
 * after them take the resulting Format, not the path, so a caller resolves the path once. A new
 * ending needs a table row, and a new Format also needs its place in those functions.
 */
#include "utils/StillFormats.h"

#include <algorithm>
#include <cctype>

namespace still_formats {

namespace {

struct Known {
  const char* ending;
  Format format;
};

// OpenCV writes JPEG for .jpe as for .jpg and .jpeg: it is one of them in
// every step. The aliases come last in messages.
constexpr Known kKnown[] = {
    {".jpg", Format::kJpeg},       {".jpeg", Format::kJpeg},     {".png", Format::kPng},
    {".tif", Format::kTiff},       {".tiff", Format::kTiff},     {".webp", Format::kWebp},
    {".jp2", Format::kJpeg2000},   {".bmp", Format::kBmp},       {".ppm", Format::kUncounted},
    {".pnm", Format::kUncounted},  {".ras", Format::kUncounted}, {".sr", Format::kUncounted},
    {".hdr", Format::kUncounted},  {".pic", Format::kUncounted}, {".pfm", Format::kUncounted},
    {".jpe", Format::kJpeg},       {".dib", Format::kBmp},       {".pam", Format::kUncounted},
    {".pgm", Format::kGrey},       {".pbm", Format::kGrey},      {".exr", Format::kFloat},
};

}  // namespace

// A dot before the last slash belongs to a directory: "/a.b/pano" gives "", while "/out/Pano.JPG"
// gives ".jpg". Only the last dot counts, so "x.tar.png" gives ".png".
std::string ending(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string text = path.substr(dot);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of a UTF-8 name can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

Format formatOf(const std::string& path) {
  const std::string text = ending(path);
  for (const Known& known : kKnown) {
    if (text == known.ending) return known.format;
  }
  return Format::kUnknown;
}

const std::vector<std::string>& endings() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (const Known& known : kKnown) out.emplace_back(known.ending);
    return out;
  }();
  return list;
}

bool encodedInMemory(Format format) {
  return format == Format::kJpeg || format == Format::kPng || format == Format::kTiff || format == Format::kWebp;
}

bool givenToTool(Format format) {
  return encodedInMemory(format) || format == Format::kJpeg2000 || format == Format::kBmp;
}

// Excludes two formats and accepts the rest, so kUnknown gives true as well: this does not tell
// whether the ending is known.
bool holdsColour(Format format) { return format != Format::kGrey && format != Format::kFloat; }

int sideLimit(Format format) {
  if (format == Format::kJpeg) return kMaxJpegSide;
  if (format == Format::kWebp) return kMaxWebpSide;
  return kMaxSide;
}

}  // namespace still_formats
