#pragma once
// Finished panoramas out for the stitchers: every failure comes back as a
// reason text, so the caller can name the group and the file in its own log
// line.
#include <string>

#include <opencv2/core.hpp>

class PanoramaFile {
 public:
  // Writes `pano` under a registered temporary name beside `dst`, adds the
  // GPano properties and renames it onto `dst`, so a file at `dst` is always
  // complete; the temporary file goes on failure and on SIGINT, SIGTERM or
  // SIGHUP. The encoding is kept in memory until the file is in place. After
  // the metadata tool, the name must still be this very file
  // (PartialFile::nameHoldsFile) and its bytes the encoding's with only the
  // tags added (tags_only::check, no pixel decoded); otherwise the kept bytes
  // go to a fresh temporary file, untagged, with one ERROR, and that one is
  // put in place. False with the reason in `error` only when the bytes
  // cannot be written (a full disk); nothing is left behind then.
  // Memory that ran out is thrown (std::bad_alloc), as it is the job's. With
  // `completesJob` the rename puts the job's result in place: from just before
  // it the job ends as a success (job_ending::destinationCompleting).
  static bool write(const std::string& dst, const cv::Mat& pano, bool completesJob, std::string& error);
};
