#pragma once
// Shared pieces of the blender tests: a six-lens offset string and a probe
// that exposes the blender's members.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "SeamlessBlender/SeamlessBlenderImpl.h"
#include "Transform.h"

namespace vlq::test {

// N lenses on the equator, lens i looking at longitude 180 - 360 i / N (yaw
// 360 i / N), each circle centred in a size x size image.
inline std::string ringOffset(int lenses, int size, float radius, int lensTypeValue = 10,
                              float yawError0 = 0.0f) {
  std::string s = std::to_string(lenses) + "_";
  char buf[256];
  for (int i = 0; i < lenses; ++i) {
    const float yaw = 360.0f * i / lenses + (i == 0 ? yawError0 : 0.0f);
    std::snprintf(buf, sizeof buf, "%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%d_%d_%d_", radius,
                  size * 0.5f, size * 0.5f, yaw, 0.0f, 0.0f, size, size, lensTypeValue);
    s += buf;
  }
  return s + "1";
}

// The map point (x, y) of a mapWidth x mapHeight sphere map moved by the
// rotation (none when it is empty), written out plainly.
inline void rotateMapPoint(const cv::Mat& sphereMap, const cv::Mat& rotation, float& x,
                           float& y) {
  if (rotation.empty()) return;
  const int mapWidth = sphereMap.cols, mapHeight = sphereMap.rows;
  float p[3];
  Transform::slerpFloat(sphereMap.ptr<float>(), x, y, p, mapWidth, mapHeight, 3);
  const float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  for (float& v : p) v /= len;
  float q[3];
  for (int i = 0; i < 3; ++i)
    q[i] = rotation.at<float>(i, 0) * p[0] + rotation.at<float>(i, 1) * p[1] +
           rotation.at<float>(i, 2) * p[2];
  const float twoPi = 6.2831855f;
  const float theta = std::acos(std::clamp(q[2], -1.0f, 1.0f));
  const float phi = std::fmod(std::atan2(q[1], q[0]) + twoPi, twoPi);
  x = mapWidth * (twoPi - phi) / twoPi;
  y = static_cast<float>(static_cast<double>(mapHeight * theta) / CV_PI);
}

class BlenderProbe : public SeamlessBlenderImpl {
 public:
  using SeamlessBlenderImpl::getLeftSphere2LineMap;
  using SeamlessBlenderImpl::getRightSphere2LineMap;
  using SeamlessBlenderImpl::getLineSphereMap;
  using SeamlessBlenderImpl::alphaBlend;

  cv::Mat leftAlpha(int lens) const { return leftSphereAlpha(sphereRects[lens]); }
  cv::Mat rightAlpha(int lens) const { return rightSphereAlpha(sphereRects[lens]); }
  cv::Mat leftMap(int lens) const { return leftSphereMap(sphereRects[lens]); }
  cv::Mat rightMap(int lens) const { return rightSphereMap(sphereRects[lens]); }
  cv::Mat leftLineToSphere() const { return leftLine2SphereMap; }
  cv::Mat rightLineToSphere() const { return rightLine2SphereMap; }
  cv::Mat flowLR(int seam) const { return flowLtoR(lineRects[seam]); }
  cv::Mat flowRL(int seam) const { return flowRtoL(lineRects[seam]); }
  cv::Mat leftLine(int seam) const { return leftLineImage(lineRects[seam]); }
  cv::Mat rightLine(int seam) const { return rightLineImage(lineRects[seam]); }
  cv::Mat leftFisheyeToLine(int lens) const { return leftFisheye2LineMap(lineRects[lens]); }
  cv::Mat rightFisheyeToLine(int lens) const { return rightFisheye2LineMap(lineRects[lens]); }
  const cv::Mat& sphere() const { return sphereMap; }

  // The blend with every flow forced to zero: each lens is sampled through its
  // plain lens map across its bands.
  bool blendWithoutFlow(const std::vector<cv::Mat>& images, cv::Mat& out) {
    flowLtoR.setTo(0);
    flowRtoL.setTo(0);
    for (int s = 0; s < circleNum; ++s) rebuildBandMaps(s);
    out = cv::Mat::zeros(outHeight, outWidth, CV_8UC3);
    return alphaBlend(images, out, 6);
  }

  // Output pixels (of an outWidth x outHeight panorama) in a blend band of
  // some seam, and in the exclusive zone of some lens; sampled from the
  // weights at the pixel's nearest map position.
  void zoneMasks(cv::Mat& band, cv::Mat& exclusive) const {
    band = cv::Mat::zeros(outHeight, outWidth, CV_8U);
    exclusive = cv::Mat::zeros(outHeight, outWidth, CV_8U);
    for (int r = 0; r < outHeight; ++r) {
      const int i = std::min(mapHeight - 1, (r * mapHeight + outHeight / 2) / outHeight);
      for (int c = 0; c < outWidth; ++c) {
        const int j = ((c * mapWidth + outWidth / 2) / outWidth) % mapWidth;
        for (int k = 0; k < circleNum; ++k) {
          const float l = leftSphereAlpha.at<float>(k * mapHeight + i, j);
          const float rr = rightSphereAlpha.at<float>(k * mapHeight + i, j);
          if (l == 1.0f && rr == 1.0f) exclusive.at<uchar>(r, c) = 255;
          if ((l > 0.0f && l < 1.0f) || (rr > 0.0f && rr < 1.0f)) band.at<uchar>(r, c) = 255;
        }
      }
    }
  }

  // Mean absolute difference per channel between what the two lenses of a
  // seam show on its band pixels through their current final maps: the double
  // edges a cross-fade would show.
  double seamDisagreement(const std::vector<cv::Mat>& images, int seam) const {
    const int l = seam, r = (seam + 1) % circleNum;
    const cv::Mat alpha = rightSphereAlpha(sphereRects[l]);
    const cv::Mat lMap = rightSphereMap(sphereRects[l]), rMap = leftSphereMap(sphereRects[r]);
    double sum = 0.0;
    long count = 0;
    for (int i = mapHeight / 18; i < mapHeight - mapHeight / 18; ++i) {
      for (int j = 0; j < mapWidth; ++j) {
        const float a = alpha.at<float>(i, j);
        if (!(a > 0.0f && a < 1.0f)) continue;
        float cl[3], cr[3];
        Transform::slerpColor(images[l].data, lMap.ptr<float>(), j, i, cl, images[l].cols,
                              images[l].rows, mapWidth, mapHeight, 3, MAPTYPE(0));
        Transform::slerpColor(images[r].data, rMap.ptr<float>(), j, i, cr, images[r].cols,
                              images[r].rows, mapWidth, mapHeight, 3, MAPTYPE(0));
        sum += std::fabs(cl[0] - cr[0]) + std::fabs(cl[1] - cr[1]) + std::fabs(cl[2] - cr[2]);
        ++count;
      }
    }
    return count ? sum / (3.0 * count) : 0.0;
  }

  // One panorama pixel worked out from the weights and final maps as the
  // weighted mean of the lens samples; false where no lens has weight.
  bool expectedPixel(const std::vector<cv::Mat>& images, int r, int c, cv::Vec3b& out) const {
    float x = c * (static_cast<float>(mapWidth) / outWidth);
    float y = r * (static_cast<float>(mapHeight) / outHeight);
    rotateMapPoint(sphereMap, rotation, x, y);
    float weight = 0.0f, sum[3] = {0, 0, 0};
    for (int k = 0; k < circleNum; ++k) {
      const cv::Mat& img = images[k];
      const cv::Mat* alphas[2] = {&leftSphereAlpha, &rightSphereAlpha};
      const cv::Mat* maps[2] = {&leftSphereMap, &rightSphereMap};
      for (int side = 0; side < 2; ++side) {
        float a, colour[3];
        Transform::slerpFloat(alphas[side]->ptr<float>(k * mapHeight), x, y, &a, mapWidth,
                              mapHeight, 1);
        if (!(a > 0.0f)) continue;
        Transform::slerpColor(img.data, maps[side]->ptr<float>(k * mapHeight), x, y, colour,
                              img.cols, img.rows, mapWidth, mapHeight, 3, MAPTYPE(0));
        for (int ch = 0; ch < 3; ++ch) sum[ch] += a * colour[ch];
        weight += a;
      }
    }
    if (!(weight > 0.0f)) return false;
    for (int ch = 0; ch < 3; ++ch) out[ch] = static_cast<uchar>(sum[ch] / weight + 0.5f);
    return true;
  }

  int lines() const { return lineWidth; }
  int lineRows() const { return lineHeight; }
  int circles() const { return circleNum; }
  float blend() const { return blendAngle; }
  float startTheta() const { return sTheta; }
  float endTheta() const { return eTheta; }
  bool first() const { return firstFrame; }
  cv::Rect roi() const { return outROI; }
  const std::vector<float>& fovs() const { return fov; }
  const std::vector<float>& yaws() const { return yaw; }
  const std::vector<int>& widths() const { return width; }
  PANOTYPE pano() const { return panoType; }
};

}  // namespace vlq::test
