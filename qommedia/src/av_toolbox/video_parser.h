#pragma once
// Decodes single pictures out of a video file.

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "av_toolbox/demuxer.h"

namespace vlq {

class VideoParser {
 public:
  explicit VideoParser(const std::string& path);

  // Opens the file; false when it cannot be opened.
  bool Open();

  // The picture of the key frame at or before `time_ms`, its pts in
  // milliseconds. 0, -1 no video stream, -2 seek failed, -3 decoding failed.
  // Call only after a successful Open.
  int ScreenshotAt(int64_t time_ms, std::shared_ptr<AVFrame>& out);

 private:
  std::string path_;
  std::shared_ptr<Demuxer> demuxer_;
};

}  // namespace vlq
