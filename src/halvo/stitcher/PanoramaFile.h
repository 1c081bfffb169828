#pragma once
// Lens photos in and finished panoramas out for the stitchers: every failure
// comes back as a reason text, so the caller can name the group and the file
// in its own log line.
#include <string>

#include <opencv2/core.hpp>

class PanoramaFile {
 public:
  // Decodes a lens photo to 8-bit BGR through the safe reader (regular files,
  // header size checked, damaged files refused). False with the reason.
  static bool readPhoto(const std::string& path, cv::Mat& image, std::string& error);

  // True when `folder` is an existing folder.
  static bool isFolder(const std::string& folder);

  // Writes `pano` under a registered temporary name beside `dst`, adds the
  // GPano properties and renames it onto `dst`, so a file at `dst` is always
  // complete; the temporary file goes on failure and on SIGINT, SIGTERM or
  // SIGHUP. False with the reason in `error`; nothing is left behind then.
  // Memory that ran out is thrown (std::bad_alloc), as it is the job's. With
  // `completesJob` the rename puts the job's result in place: from just before
  // it the job ends as a success (job_ending::destinationCompleting).
  static bool write(const std::string& dst, const cv::Mat& pano, bool completesJob, std::string& error);
};
