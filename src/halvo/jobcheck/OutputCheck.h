#pragma once
// Checks made on an output before any work is spent on it, so that a job that
// could never write its result fails in a moment with the reason instead of
// after the whole stitch (or with an abort in the panorama allocation).
#include <cstdint>
#include <string>

#include "utils/StillFormats.h"

class StitchParam;

class OutputCheck {
 public:
  static constexpr int kMinSide = 2;       // per eye; one row is all pole
  static constexpr int kMaxSide = still_formats::kMaxSide;  // any format
  static constexpr int64_t kMaxPixels = int64_t(1) << 28;

  // The folder of `dst` exists, is a folder, is writable and neither
  // immutable nor append-only, and `dst` itself is not a folder or other
  // non-file (a symbolic link is replaced, wherever it leads) and, when it
  // exists, `replaceable`. False with the reason in
  // `error`.
  static bool place(const std::string& dst, std::string& error);

  // An existing `path` can be replaced by this user by renaming a file over
  // it: not another user's file in a sticky folder that is not ours either
  // (unless the job may own any file), not immutable or append-only. True
  // when it does not exist. False with the reason in `error`.
  static bool replaceable(const std::string& path, std::string& error);

  // `place`, and OpenCV has a writer for its extension that takes 8-bit
  // colour (not .pgm, .pbm or .exr), and a panorama
  // of width x height (`eyes` stacked eyes of height / eyes rows each) is
  // within the limits above and those of the format (still_formats). False
  // with the reason in `error`.
  static bool image(const std::string& dst, int width, int height, int eyes, std::string& error);

  // A raw (DNG) panorama of width x height: `place`, a name ending in
  // .dng, each eye at least 22 x 22 (the raw decoder's smallest photo), width
  // and eye height even (whole 2 x 2 CFA cells) and the size within the limits
  // above.
  static bool rawMosaic(const std::string& dst, int width, int height, int eyes, std::string& error);

  // The two paths name one existing file (same device and inode).
  static bool sameFile(const std::string& a, const std::string& b);

  // Each side of the output size is a number as the file wrote it, not the
  // leading digits of other text (OutputParam::sizeRefused). False after
  // its ERROR, which names `paramFile`.
  static bool sizeWritten(const StitchParam& param, const std::string& paramFile);

  // The job's output by its type: a still or HDR panorama `image`, a raw one
  // `rawMosaic`, a time-lapse or burst folder that exists and whose
  // output_<n>.jpg names take the panoramas. Video outputs are checked by
  // video_output::usable. One ERROR naming the file and the reason; false then.
  static bool forJob(const StitchParam& param);
};
