#pragma once
// Shared pieces of the raw blender tests: mosaics made from colour images and
// a probe that exposes the blender's state.

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "SeamlessBlender/RawBlender/RawSeamlessBlenderImpl.h"
#include "SyntheticScene.h"
#include "Common/raw/RawRemap.h"
#include "Transform.h"
#include "../blender/BlenderTestRig.h"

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

  // One panorama site worked out plainly from the weights and final maps: the
  // site's own map point (rotated when a rotation is set), and the weighted
  // mean over the lenses whose site sampler has a neighbourhood there.
  unsigned short expectedSite(const std::vector<cv::Mat>& images, int r, int c) const {
    const float sx = static_cast<float>(mapWidth) / outWidth;
    const float sy = static_cast<float>(mapHeight) / outHeight;
    float x = (c & 1) ? sx + (c - 1) * sx : c * sx;
    float y = (r & 1) ? sy + (r - 1) * sy : r * sy;
    rotateMapPoint(sphereMap, rotation, x, y);
    float weight = 0.0f, sum = 0.0f;
    for (int k = 0; k < circleNum; ++k) {
      const raw::rawImageData<short> view = raw::rawView<short>(images[k]);
      const cv::Mat* alphas[2] = {&leftSphereAlpha, &rightSphereAlpha};
      const cv::Mat* maps[2] = {&leftSphereMap, &rightSphereMap};
      for (int side = 0; side < 2; ++side) {
        float a, uv[2];
        Transform::slerpFloat(alphas[side]->ptr<float>(k * mapHeight), x, y, &a, mapWidth,
                              mapHeight, 1);
        if (!(a > 0.0f)) continue;
        Transform::slerpFloat(maps[side]->ptr<float>(k * mapHeight), x, y, uv, mapWidth,
                              mapHeight, 2);
        short v = 0;
        const bool red = !(r & 1) && !(c & 1), blue = (r & 1) && (c & 1);
        const bool ok = red ? view.R2(uv[0], uv[1], v)
                            : blue ? view.B2(uv[0], uv[1], v) : view.GG2(uv[0], uv[1], v);
        if (!ok) continue;
        sum += v * a;
        weight += a;
      }
    }
    if (!(weight > 0.0f)) return 0;
    return static_cast<unsigned short>(std::clamp(std::round(sum / weight), 0.0f, 65535.0f));
  }
};

}  // namespace vlq::test
