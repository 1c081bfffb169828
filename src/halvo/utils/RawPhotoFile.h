#pragma once
// Raw (DNG) lens photos in and raw panoramas out for the still stitcher and
// the probe. Every failure comes back as a reason text, so the caller names
// the file in its own log line.
#include <string>

#include "DngNegative.h"

class RawPhotoFile {
 public:
  // Samples above this read as negative where a DNG reader takes them as
  // signed 16-bit, so the raw blender's arithmetic would go wrong.
  static constexpr int kMaxSample = 32767;

  // The raw image's size from the file's tags, without decoding samples.
  static bool measure(const std::string& path, int& width, int& height, std::string& error);

  // Reads a lens photo: a valid DNG whose raw image is one CFA plane with the
  // greens off the diagonal (RGGB or BGGR) and no sample above kMaxSample.
  static bool read(const std::string& path, vlq::dng::Negative& negative, std::string& error);

  // Writes `negative` (its stage-1 image the panorama) under a registered
  // temporary name beside `dst` and renames it onto `dst`, saying it is
  // upright (Orientation 1, in its XMP too) whatever the lens photo whose
  // negative it is said; nothing is left
  // behind on failure. With `completesJob` the rename puts the job's result in
  // place (job_ending::destinationCompleting).
  static bool write(const std::string& dst, const vlq::dng::Negative& negative, bool completesJob,
                    std::string& error);
};
