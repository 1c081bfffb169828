#pragma once
// Shared pieces of the raw blender tests: mosaics made from colour images and
// a probe that exposes the blender's state.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "SeamlessBlender/RawBlender/RawSeamlessBlenderImpl.h"
#include "SyntheticScene.h"

namespace vlq::test {

// A 12-bit RGGB mosaic of an 8-bit BGR image: each site takes its colour's
// channel times 16.
inline cv::Mat mosaicOf(const cv::Mat& bgr) {
  cv::Mat out(bgr.rows, bgr.cols, CV_16UC1);
  for (int r = 0; r < bgr.rows; ++r) {
    const cv::Vec3b* in = bgr.ptr<cv::Vec3b>(r);
    unsigned short* o = out.ptr<unsigned short>(r);
    for (int c = 0; c < bgr.cols; ++c) {
      const int channel = (r & 1) == (c & 1) ? ((r & 1) ? 0 : 2) : 1;
      o[c] = static_cast<unsigned short>(in[c][channel] * 16);
    }
  }
  return out;
}

inline std::vector<cv::Mat> mosaicsOf(const std::vector<cv::Mat>& images) {
  std::vector<cv::Mat> out;
  for (const cv::Mat& m : images) out.push_back(mosaicOf(m));
  return out;
}

// Six lenses of `fish` pixels rendering a synthetic scene.
struct RawRig {
  int fish;
  std::string offset;
  std::vector<cv::Mat> colour;
  std::vector<cv::Mat> mosaics;
  RawRig(int fishSize, int sceneWidth, float radiusFraction = 31 / 64.0f)
      : fish(fishSize),
        offset(halvo_test::ringOffset(6, fishSize, fishSize, fishSize * radiusFraction, 12)),
        colour(halvo_test::renderFisheyes(
            halvo_test::makeSyntheticScene(sceneWidth, sceneWidth / 2), offset)),
        mosaics(mosaicsOf(colour)) {}
  std::vector<int> sizes() const { return std::vector<int>(6, fish); }
};

class RawProbe : public raw::SeamlessBlenderImpl {
 public:
  using raw::SeamlessBlenderImpl::alphaBlend;
  bool first() const { return firstFrame; }
  cv::Rect roi() const { return outROI; }
  cv::Mat flowLR(int seam) const { return flowLtoR(lineRects[seam]); }
  cv::Mat leftLine(int seam) const { return leftLineImage(lineRects[seam]); }
};

}  // namespace vlq::test
