#pragma once
// What the OpenGL back-end suites share: the small rig (six 400 x 400
// fisheyes of 200-degree lenses, a 1024 x 512 panorama), job parameters, flat
// colour cameras and log capture.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "FisheyeRenderer.h"
#include "llog.h"
#include "model/StitchParam.h"
#include "stitcher/OpenGLBlender.h"

namespace gl_test {

constexpr int kFisheye = 400;
constexpr int kWidth = 1024;
constexpr int kHeight = 512;

inline std::string rigOffset() {
  return halvo_test::ringOffset(6, kFisheye, kFisheye, 195.0f, 12);
}

inline StitchParam jobParam(int width = kWidth, int height = kHeight,
                            vlq::halvo::StitchingMode mode = vlq::halvo::kPano, int lensCount = 6) {
  StitchParam param;
  auto group = std::make_shared<SourceFileGroup>();
  group->width = kFisheye;
  group->height = kFisheye;
  group->files.assign(6, "lens.jpg");
  param.input.groups.push_back(group);
  param.input.lensCount = lensCount;
  param.blend.offset.pano = rigOffset();
  param.blend.useOpticalFlow = false;
  param.blend.mode = mode;
  param.output.width = width;
  param.output.height = height;
  return param;
}

// Camera i's flat colour: distinct in every channel.
inline cv::Vec3b colourOf(int camera) {
  static const cv::Vec3b colours[] = {{200, 30, 30},  {30, 200, 30},  {30, 30, 200},
                                      {200, 200, 30}, {200, 30, 200}, {30, 200, 200}};
  return colours[camera];
}

inline std::shared_ptr<FisheyeOrigin<cv::Mat>> setOf(const std::vector<cv::Mat>& images) {
  auto set = std::make_shared<FisheyeOrigin<cv::Mat>>(static_cast<int>(images.size()));
  for (size_t i = 0; i < images.size(); ++i) set->addFrameAt(static_cast<int>(i), images[i]);
  return set;
}

inline std::vector<cv::Mat> flatCameras(int count, int shift = 0) {
  std::vector<cv::Mat> images;
  for (int i = 0; i < count; ++i) {
    const cv::Vec3b c = colourOf((i + shift) % 6);
    images.emplace_back(kFisheye, kFisheye, CV_8UC3, cv::Scalar(c[0], c[1], c[2]));
  }
  return images;
}

// The rig's six fisheyes of the test panorama.
inline const std::vector<cv::Mat>& testFisheyes() {
  static const std::vector<cv::Mat> images = halvo_test::renderFisheyes(
      halvo_test::makeTestPanorama(cv::Size(kWidth, kHeight)), rigOffset());
  return images;
}

// Blends one set with a fresh blender; an empty image when anything fails.
inline cv::Mat blendOnce(StitchParam param, const std::vector<cv::Mat>& images) {
  OpenGLBlender blender(param, false);
  if (!blender.init()) return cv::Mat();
  blender.setOrigin(setOf(images));
  cv::Mat pano;
  blender.blend(pano);
  return pano;
}

// The column at the middle of camera k's band (centre of its 60 degrees) in a
// panorama plane: longitude 180 - 60 k.
inline int panoBandCentre(int k, int width) { return (width / 2 + k * width / 6) % width; }

// Log lines go to standard error while alive; the text is kept at stop.
class CapturedLog {
 public:
  CapturedLog() {
    vlq::log_to_stderr = true;
    testing::internal::CaptureStderr();
  }
  ~CapturedLog() { stop(); }
  const std::string& stop() {
    if (running_) {
      running_ = false;
      fflush(stderr);
      text_ = testing::internal::GetCapturedStderr();
      vlq::log_to_stderr = false;
    }
    return text_;
  }

 private:
  bool running_ = true;
  std::string text_;
};

}  // namespace gl_test
