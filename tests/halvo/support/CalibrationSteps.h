#pragma once
// Shared by the calibration suites: the front end and the job's calibration
// step run in process, with their standard output captured.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "calibration/autostitcherwrapper.h"
#include "model/SourceFileGroup.h"
#include "model/StitchParam.h"
#include "stitching.h"
#include "support/TestSupport.h"

namespace calibration_test {

using halvo_test::logTexts;

const vlq::Lens::LENSVER kVersion7 = static_cast<vlq::Lens::LENSVER>(7);

// Six flat photos (one colour each, no features) in `dir`, lens order.
inline std::vector<std::string> flatPhotos(const halvo_test::ScratchDir& dir, cv::Size size) {
  std::vector<std::string> photos;
  for (int i = 0; i < 6; ++i) {
    photos.push_back(dir.file("lens_" + std::to_string(i) + ".png"));
    cv::imwrite(photos.back(), cv::Mat(size, CV_8UC3, cv::Scalar(40 * i, 20, 200)));
  }
  return photos;
}

inline std::string captured(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  body();
  ::testing::internal::GetCapturedStderr();
  return ::testing::internal::GetCapturedStdout();
}

inline FisheyeImageOrigin setOf(const std::vector<cv::Mat>& images) {
  FisheyeImageOrigin origin(6, 12);
  for (cv::Mat image : images) origin.addSource(image);
  return origin;
}

// The job's calibration step, with the parameters made here.
struct CalibrationRun {
  bool calibrationLeft = true;
  std::string output;
  std::vector<std::string> errors;
};

inline CalibrationRun calibrate(StitchParam& param) {
  CalibrationRun run;
  Stitching job(nullptr);
  run.output = captured([&] { job.calibrate(param); });
  run.calibrationLeft = param.blend.calibration;
  run.errors = logTexts(run.output, "ERROR");
  return run;
}

inline StitchParam paramWith(InputParam::SourceType type, const std::vector<std::string>& files) {
  StitchParam param;
  param.input.type = type;
  auto group = std::make_shared<SourceFileGroup>();
  group->files = files;
  param.input.groups.push_back(group);
  param.blend.calibration = true;
  param.blend.lensVersion = 7;
  param.blend.captureTime = 500;
  param.blend.useDefaultCircle = true;
  return param;
}

}  // namespace calibration_test
