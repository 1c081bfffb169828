#pragma once
// A six-lens ring of 200-degree fisheyes rendered from the synthetic scene, and
// the arithmetic the seam tests check maps with.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Dewarp.h"
#include "FisheyeRenderer.h"
#include "SyntheticScene.h"
#include "opticalFlow/optical_flow/Alfamap.h"

namespace seam_test {

constexpr int kLensType = 12;

struct Rig {
  int fisheye;
  std::string offset;
  cv::Mat scene;
  std::vector<cv::Mat> images;
};

inline Rig makeRig(int fisheye, int panoWidth) {
  Rig rig;
  rig.fisheye = fisheye;
  rig.offset = halvo_test::ringOffset(6, fisheye, fisheye, fisheye * 0.484f, kLensType);
  rig.scene = halvo_test::makeSyntheticScene(panoWidth, panoWidth / 2, true);
  rig.images = halvo_test::renderFisheyes(rig.scene, rig.offset);
  return rig;
}

// init, one feed per lens, commit; false when any step fails.
inline bool build(vlq::Alfamap& alfamap, const Rig& rig, const std::vector<cv::Mat>& images,
                  int width, int height, int panoType = 0, bool grid = false) {
  if (alfamap.init(rig.offset, width, height, 10.0f, rig.fisheye, rig.fisheye, panoType, grid))
    return false;
  for (int i = 0; i < static_cast<int>(images.size()); ++i) {
    cv::Mat& image = const_cast<cv::Mat&>(images[i]);
    if (alfamap.feed(image.data, image.cols, image.rows, image.channels(),
                     static_cast<int>(image.step[0]), i))
      return false;
  }
  return alfamap.commit() == 0;
}

// Camera i's final alpha, copied.
inline cv::Mat alpha(vlq::Alfamap& alfamap, int camera) {
  float* data = nullptr;
  int cols = 0, rows = 0, step = 0;
  alfamap.getRefAlfamap(data, cols, rows, step, camera);
  if (!data) return cv::Mat();
  return cv::Mat(rows, cols, CV_32FC1, data, step).clone();
}

inline std::vector<cv::Mat> alphas(vlq::Alfamap& alfamap, int count = 6) {
  std::vector<cv::Mat> out;
  for (int i = 0; i < count; ++i) out.push_back(alpha(alfamap, i));
  return out;
}

// Largest distance of the alphas' sum from 1, and the range of every map.
inline double sumError(const std::vector<cv::Mat>& maps) {
  cv::Mat sum = cv::Mat::zeros(maps[0].size(), CV_32FC1);
  for (const cv::Mat& m : maps) sum += m;
  return cv::norm(sum, cv::Mat::ones(sum.size(), CV_32FC1), cv::NORM_INF);
}

inline bool inUnitRange(const std::vector<cv::Mat>& maps) {
  for (const cv::Mat& m : maps) {
    double lo, hi;
    cv::minMaxLoc(m, &lo, &hi);
    if (lo < 0.0 || hi > 1.0) return false;
  }
  return true;
}

// Lens `lens`'s lookup map over the whole panorama, in the panorama's own frame.
inline cv::Mat lensMap(const Rig& rig, int lens, int width, int height) {
  float roll = 0, pitch = 0, yaw = 60.0f * lens;
  float r[9];
  for (int i = 0; i < 9; ++i) r[i] = i % 4 == 0 ? 1.0f : 0.0f;
  vlq::Dewarp::rotPitch(pitch + 90.0f, r);
  vlq::Dewarp::rotYaw(yaw, r);
  vlq::Dewarp::rotRoll(roll, r);
  cv::Mat map(height, width, CV_32FC2);
  const float f = static_cast<float>(rig.fisheye);
  vlq::Dewarp::getMap(map.ptr<float>(), f / 2, f / 2, f * 0.484f, rig.fisheye, rig.fisheye,
                      rig.fisheye, rig.fisheye, width, height, kLensType, r, 0, 0, width, height,
                      0.0f, 0.0f, vlq::MAPTYPE_PIXEL);
  return map;
}

}  // namespace seam_test
