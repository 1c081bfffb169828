#include <opencv2/imgcodecs.hpp>

#include "graphcut_builder.h"
#include "llog.h"
#include "model/StitchParam.h"
#include "stitching.h"

// The lens calibration is not built yet: blend.calibration stays set, so the
// job ends with -1 instead of stitching without offsets. The graph-cut step
// already runs on the first group's still images, with the offsets the file
// gave.
void Stitching::calibrate(StitchParam& param) {
  LLOG(ERROR) << "lens calibration is not available in this build yet";
  if (param.blend.offset.useGraphCut != 1 || param.input.groups.empty()) return;
  std::vector<cv::Mat> images;
  if (param.input.type != InputParam::kVideo && param.input.type != InputParam::kRaw) {
    for (const std::string& file : param.input.groups.front()->files) {
      images.push_back(cv::imread(file, cv::IMREAD_COLOR));
    }
  }
  buildGraphCutMaps(param, images);
}
