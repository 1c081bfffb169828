#pragma once
// One picture of a video as a BGR image, for calibration from video input.

#include <string>

#include <opencv2/core.hpp>

class MediaUtil {
 public:
  MediaUtil() = default;

  // The key frame at or before `time_ms` as CV_8UC3 (BGR) of the frame's full
  // size; empty on any failure. Opens and releases everything itself. Marks
  // its progress with two plain lines on standard output.
  static cv::Mat capture(const std::string& path, long long time_ms);
};
