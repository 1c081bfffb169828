#pragma once
// Shared by the auto-calibration suites: the rig fixture's fisheyes, rendered
// once per process, a driver started on them as the lens calibration starts
// it (default circles from the frame size), and the truth's view of a match.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "AutoCalib/CameraParamsText.h"
#include "AutoCalib/FisheyeCamera.h"
#include "AutoCalib/MultiCamAutoCalib.h"
#include "RigFixture.h"

namespace autocal_test {

struct RenderedRig {
  halvo_test::Rig rig;
  std::vector<cv::Mat> images;
};

// Seed 31, 640 x 480, lens type 12; version 7 or 6.
inline const RenderedRig& renderedRig(int version) {
  static const cv::Mat scene = halvo_test::rigScene();
  static std::unique_ptr<RenderedRig> rigs[2];
  std::unique_ptr<RenderedRig>& slot = rigs[version == 6 ? 1 : 0];
  if (!slot) {
    slot.reset(new RenderedRig);
    slot->rig = halvo_test::makeRig(31, version);
    slot->images = halvo_test::renderRig(slot->rig, scene);
  }
  return *slot;
}

constexpr float kDefaultCx = 320.0f;
constexpr float kDefaultCy = 240.0f;
constexpr float kDefaultRadius = 307.2f;

// initParams with the default circle for every lens.
inline void initDefault(MultiCamAutoCalib& calib, int version, int lensType = 12) {
  std::vector<float> cx(6, kDefaultCx), cy(6, kDefaultCy), radius(6, kDefaultRadius);
  std::vector<int> widths(6, 640), heights(6, 480), types(6, lensType);
  calib.initParams(cx, cy, radius, widths, heights, types, static_cast<vlq::Lens::LENSVER>(version),
                   vlq::PANO_MONO);
}

inline int ringDistance(int i, int j) {
  const int gap = std::abs(i - j);
  return std::min(gap, 6 - gap);
}

inline cv::Matx33f poseMatrix(const tagExtrincParams<float>& pose) {
  cv::Matx33f R;
  pose.getRotation(R.val);
  return R;
}

// The first (-x) unfolded views of the rendered rig as the driver makes them
// at the start: nominal ring, default circles.
struct NominalViews {
  std::vector<cv::Mat> views;
  std::vector<FisheyeCamera<float>> models;
  std::vector<cv::Matx33f> toView;

  // A view point's fisheye pixel under the nominal model.
  cv::Point2f pixelOf(int lens, const cv::KeyPoint& k) const {
    cv::Point3f v;
    unfoldedViewCamera().toRay(k.pt, v);
    const cv::Vec3f r = toView[lens] * cv::Vec3f(v.x, v.y, v.z);
    cv::Point2f p;
    models[lens].projection(cv::Point3f(r[0], r[1], r[2]), p);
    return p;
  }
};

inline NominalViews firstViews(int version) {
  MultiCamAutoCalib calib;
  initDefault(calib, version);
  const auto& images = renderedRig(version).images;
  const EquidistFisheyeCamera<float> view = unfoldedViewCamera();
  NominalViews out;
  for (int i = 0; i < 6; ++i) {
    out.models.emplace_back(calib.lens(i));
    cv::Mat M(poseMatrix(calib.pose(i)));
    Rot90_y(M, true);
    out.toView.emplace_back(M);
    cv::Mat map, unfolded;
    BuildUnfoldTopMap(map, out.models[i], view, M);
    cv::remap(images[i], unfolded, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    out.views.push_back(unfolded);
  }
  return out;
}

// Rig directions of fisheye pixels under the records of an offset string.
class TrueRig {
 public:
  explicit TrueRig(const std::string& offset) {
    fromString(offset, lenses, poses, sizes);
    for (const auto& lens : lenses) cameras.emplace_back(lens);
  }
  cv::Vec3d direction(int lens, const cv::Point2f& pixel) const {
    cv::Point3d ray;
    cameras[lens].toRay(cv::Point2d(pixel.x, pixel.y), ray);
    cv::Matx33d P;
    poses[lens].getRotation(P.val);
    return P.t() * cv::normalize(cv::Vec3d(ray.x, ray.y, ray.z));
  }
  // Angle in degrees between the directions two pixels show.
  double degreesApart(int a, const cv::Point2f& pa, int b, const cv::Point2f& pb) const {
    const double c = direction(a, pa).dot(direction(b, pb));
    return std::acos(std::min(1.0, std::max(-1.0, c))) * 180.0 / CV_PI;
  }

 private:
  std::vector<tagFisheyeIntrincParams<double>> lenses;
  std::vector<tagExtrincParams<double>> poses;
  std::vector<cv::Size> sizes;
  std::vector<FisheyeCamera<double>> cameras;
};

}  // namespace autocal_test
