#include <opencv2/imgcodecs.hpp>

#include "llog.h"
#include "model/StitchParam.h"
#include "utils/MediaTypeDetector.h"

void StitchParam::detectImageInfo() {
  if (input.groups.empty()) {
    LLOG(ERROR) << "no file groups";
    return;
  }
  SourceFileGroup& group = *input.groups.front();
  // A lens count below 1 lets an empty group through the reader.
  if (group.files.empty()) {
    LLOG(ERROR) << "first file group has no files";
    return;
  }
  for (const std::string& file : group.files) {
    if (MediaTypeDetector::detectFileContents(file) != MediaTypeDetector::kImage) {
      LLOG(ERROR) << "file is not image,file:" << file;
      return;
    }
  }
  const cv::Mat image = cv::imread(group.files.front(), cv::IMREAD_COLOR);
  if (image.empty()) {
    LLOG(ERROR) << "failed to init stitcher: load image error,file:" << group.files.front();
    return;
  }
  group.width = image.cols;
  group.height = image.rows;
}
