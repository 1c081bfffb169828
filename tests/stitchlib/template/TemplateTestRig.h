#pragma once
// Shared pieces of the template blender tests: a probe that exposes the
// blender's weights and maps, and small lens images.

#include <opencv2/core.hpp>
#include <vector>

#include "TemplateBlender/TemplateBlenderImpl.h"

namespace vlq::test {

class TemplateProbe : public TemplateBlenderImpl {
 public:
  const std::vector<cv::Mat>& weights() const { return alphas; }
  const std::vector<cv::Mat>& lensMaps() const { return maps; }
  const cv::Mat& sphere() const { return sphereMap; }
  int circles() const { return circleNum; }
  float blend() const { return blendAngle; }
  cv::Rect roi() const { return outROI; }
  PANOTYPE pano() const { return panoType; }
};

// n textured lens images of distinct colours.
inline std::vector<cv::Mat> lensImages(int n, int size) {
  std::vector<cv::Mat> images;
  cv::RNG rng(7);
  for (int i = 0; i < n; ++i) {
    cv::Mat img(size, size, CV_8UC3, cv::Scalar(40 * i, 200 - 30 * i, 100));
    cv::Mat noise(size, size, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 40);
    images.push_back(img + noise);
  }
  return images;
}

}  // namespace vlq::test
