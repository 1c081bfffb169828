#pragma once
// What a look at a photo's bytes found: its stored size, format and Exif
// orientation, and the decoder's warnings that leave its pixels whole.
#include <string>
#include <vector>

// A warning of the JPEG decoder that leaves every pixel of the photo whole
// (bytes between segments, fill after a scan, an unknown JFIF version, scan
// parameters a baseline file does not use): the photo is stitched as the
// decoder shows it.
struct ImageQuirk {
  std::string kind;     // what a WARNING calls it: one kind, one WARNING
  std::string message;  // libjpeg's text for the first one of its kind
};

struct ImageInfo {
  int width = 0;
  int height = 0;
  std::string format;  // "JPEG" or "PNG"
  // The Exif orientation the decoder applies (1 when there is none); 5 to 8
  // turn the photo a quarter, so it is shown with its sides swapped.
  int orientation = 1;
  // What the decoder warned of without losing pixels, one entry per kind.
  std::vector<ImageQuirk> quirks;

  bool turnedByOrientation() const { return orientation >= 5 && orientation <= 8; }
  // The size the photo has once decoded: the one a job stitches at.
  int shownWidth() const { return turnedByOrientation() ? height : width; }
  int shownHeight() const { return turnedByOrientation() ? width : height; }
};
