/*
 * Makes calibration rigs whose true geometry is known, together with the images and matches such a
 * rig would give. Everything passes through offset strings: makeRig writes a nominal and a
 * perturbed one, and rendering and match projection read the geometry back from a string, so both
 * see the same rounded values. Two rotation conventions meet here, the lens model's Euler angles
 * and the calibration's pose records, and rigToPanorama links them. compareOffsets then measures
 * how far two strings differ per lens.
 */
#include "RigFixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "AutoCalib/CameraParams.h"
#include "AutoCalib/CameraParamsText.h"
#include "AutoCalib/FisheyeCamera.h"
#include "Dewarp.h"
#include "FisheyeRenderer.h"
#include "Offset.h"
#include "SyntheticScene.h"

namespace halvo_test {

namespace {

constexpr int kLenses = 6;

// The lens model's rotation of one lens: Ry(pitch + 90) Rz(yaw) Rx(roll).
cv::Matx33d lensModelRotation(float roll, float pitch, float yaw) {
  // Value-initialised, so any field not set below is zero.
  vlq::_Euler euler{};
  euler.roll = roll;
  euler.pitch = pitch;
  euler.yaw = yaw;
  float m[9];
  vlq::Dewarp::lensRotation(euler, m);
  cv::Matx33d out;
  for (int i = 0; i < 9; ++i) out.val[i] = m[i];
  return out;
}

cv::Matx33d poseRotation(const tagExtrincParams<double>& pose) {
  cv::Matx33d R;
  pose.getRotation(R.val);
  return R;
}

// Into [-180, 180), as the writer's angles are.
float wrapped(float degrees) {
  // fmod keeps the sign of its input, hence the correction below: -190 gives -10, then 350, and
  // returns 170. An input of 180 returns -180.
  float out = std::fmod(degrees + 180.0f, 360.0f);
  if (out < 0) out += 360.0f;
  return out - 180.0f;
}

std::string group(float radius, float cx, float cy, float yaw, float pitch, float roll,
                  cv::Size frame, int lensType) {
  char text[256];
  // Three decimals are kept, so a value read back can differ from the one drawn by up to about
  // 0.0005.
  std::snprintf(text, sizeof(text), "%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%d_%d_%d_", radius, cx,
                cy, yaw, pitch, roll, frame.width, frame.height, lensType);
  return text;
}

}  // namespace

std::string nominalRing(int version, int lensType, cv::Size frame, float cx, float cy,
                        float radius) {
  // 60 degrees in radians; the sign makes the version 6 ring turn the other way.
  const float step = version == 6 ? -1.0471976f : 1.0471976f;
  std::string out = "6_";
  for (int i = 0; i < kLenses; ++i) {
    tagFisheyeIntrincParams<float> lens(lensType, version);
    lens.cx = cx;
    lens.cy = cy;
    lens.radius = radius;
    // The rotation vector lies along x, so lens 0 has no rotation and lens i is turned by i steps.
    const float axisAngle[3] = {static_cast<float>(i) * step, 0.0f, 0.0f};
    // Each call appends one lens group to the string, so the loop order is the lens order.
    toString(out, lens, tagExtrincParams<float>(axisAngle), frame);
  }
  return out + std::to_string(version);
}

// The same seed and arguments repeat the rig. turnDegrees must not be negative, since the
// distribution needs its lower bound at or below its upper one.
Rig makeRig(unsigned seed, int version, cv::Size frame, int lensType, float radiusFraction,
            float turnDegrees) {
  Rig rig;
  rig.version = version;
  rig.lensType = lensType;
  rig.frame = frame;
  const float cx = frame.width / 2.0f;
  const float cy = frame.height / 2.0f;
  const float radius = radiusFraction * frame.width;
  rig.nominal = nominalRing(version, lensType, frame, cx, cy, radius);

  vlq::Offset nominal;
  nominal.setOffset(rig.nominal);
  std::vector<float> roll, pitch, yaw;
  // The angles are read back from the nominal string, so the turns below are added in the lens
  // model's own yaw, pitch and roll.
  nominal.getEuler(roll, pitch, yaw);

  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> turn(-turnDegrees, turnDegrees);
  std::uniform_real_distribution<float> shift(-5.0f, 5.0f);
  std::uniform_real_distribution<float> grow(-2.0f, 2.0f);
  rig.truth = "6_";
  for (int i = 0; i < kLenses; ++i) {
    // Drawn for lens 0 too: its circle moves although its angles stay. Changing the number or
    // order of draws changes the rig that a seed gives.
    const float dx = shift(rng), dy = shift(rng), dr = grow(rng);
    float y = yaw[i], p = pitch[i], r = roll[i];
    if (i > 0) {
      // Wrapped because a turn can cross the end of the range: 179 plus 2 must be written as -179.
      y = wrapped(y + turn(rng));
      p = wrapped(p + turn(rng));
      r = wrapped(r + turn(rng));
    }
    rig.truth += group(radius + dr, cx + dx, cy + dy, y, p, r, frame, lensType);
  }
  rig.truth += std::to_string(version);
  return rig;
}

cv::Mat rigScene(cv::Size size) {
  cv::Mat scene = makeSyntheticScene(size.width, size.height);
  // Blocks of random colour in the polar caps: the scene's sky and ground
  // are smooth there, and the ring's lenses overlap most along that axis.
  std::mt19937 rng(20261216u);
  // Two ninths of the height is 40 degrees of latitude; for 512 rows the cap has 113.
  const int cap = size.height * 2 / 9;
  std::uniform_int_distribution<int> column(0, size.width - 1);
  std::uniform_int_distribution<int> row(0, cap - 1);
  // The max keeps the upper bound above the lower one for small scenes, where size.width / 24
  // could fall below 4.
  std::uniform_int_distribution<int> width(4, std::max(5, size.width / 24));
  std::uniform_int_distribution<int> height(3, std::max(4, size.height / 24));
  std::uniform_int_distribution<int> level(0, 255);
  for (int n = 0; n < 700; ++n) {
    const int x = column(rng);
    const int top = row(rng);
    // Even blocks start in the upper cap and odd ones in the lower, mirrored: top 0 becomes the
    // last row.
    const int y = (n % 2 == 0) ? top : size.height - 1 - top;
    const cv::Rect block(x, y, width(rng), height(rng));
    const cv::Scalar colour(level(rng), level(rng), level(rng));
    // The intersection cuts off what sticks out at the right or bottom; a block is not continued
    // across the seam.
    cv::rectangle(scene, block & cv::Rect(0, 0, size.width, size.height), colour, cv::FILLED);
  }
  return scene;
}

namespace {

// The sparse scene's texture: grain amplitude (grey levels) and rock count,
// tuned so a lens finds 100 to 300 features and neighbours 40 to 100 matches.
constexpr float kGrain = 36.0f;
constexpr int kRocks = 60;

// Smooth random values in [0, 1] on a cellsX x cellsY grid, bicubic between
// the nodes; the columns wrap around so longitude 180 has no seam.
cv::Mat smoothField(cv::Size size, int cellsX, int cellsY, unsigned seed) {
  // One random value per cell. Fewer cells give broader patches: 48 across 2048 pixels are about
  // 43 pixels wide each, 512 are 4.
  cv::Mat coarse(cellsY, cellsX, CV_32F);
  cv::RNG(seed).fill(coarse, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::Mat tiled, fine;
  // Three copies side by side give the middle one real neighbours at both edges, so the
  // interpolation there sees the values from the opposite edge.
  cv::hconcat(std::vector<cv::Mat>{coarse, coarse, coarse}, tiled);
  cv::resize(tiled, fine, cv::Size(3 * size.width, size.height), 0, 0, cv::INTER_CUBIC);
  // The clone gives the result its own memory, so the image of triple width can be freed.
  return fine.colRange(size.width, 2 * size.width).clone();
}

}  // namespace

cv::Mat sparseScene(cv::Size size) {
  // Made at a fixed working size, so every size shows the same texture.
  const cv::Size work(2048, 1024);
  const int horizon = work.height / 2;
  cv::Mat scene(work, CV_32FC3);
  // Sky: a plain gradient from deep blue at the zenith to pale at the horizon.
  for (int y = 0; y < horizon; ++y) {
    const float t = static_cast<float>(y) / horizon;
    // In BGR order, from (200, 130, 70) in the top row to nearly (230, 200, 180) just above the
    // horizon.
    scene.row(y).setTo(cv::Scalar(200 + 30 * t, 130 + 70 * t, 70 + 110 * t));
  }
  // Ground: sand whose shade drifts slowly, with a faint grain.
  const cv::Size ground(work.width, work.height - horizon);
  const cv::Mat drift = smoothField(ground, 48, 12, 7);
  const cv::Mat grain = smoothField(ground, 512, 128, 8);
  for (int y = 0; y < ground.height; ++y) {
    for (int x = 0; x < ground.width; ++x) {
      // Drift adds about 30 levels at most and grain about 36, so the brightest channel stays near
      // 175 + 66 = 241, below saturation.
      const float shade = 30.0f * drift.at<float>(y, x) + kGrain * grain.at<float>(y, x);
      scene.at<cv::Vec3f>(horizon + y, x) = cv::Vec3f(110 + shade, 150 + shade, 175 + shade);
    }
  }
  // A few objects: rocks on the ground and dark shrubs along the horizon.
  cv::RNG rng(41);
  for (int k = 0; k < kRocks; ++k) {
    // The 20 pixel distance exceeds the largest half axis, so rocks neither touch the horizon nor
    // leave the bottom edge.
    const cv::Point centre(rng.uniform(0, work.width), rng.uniform(horizon + 20, work.height - 20));
    const cv::Size axes(rng.uniform(6, 20), rng.uniform(4, 12));
    const float level = static_cast<float>(rng.uniform(60, 110));
    cv::ellipse(scene, centre, axes, rng.uniform(0, 180), 0, 360,
                cv::Scalar(level, level + 10, level + 20), cv::FILLED, cv::LINE_AA);
  }
  for (int k = 0; k < 8; ++k) {
    const cv::Point centre(rng.uniform(0, work.width), horizon - 2);
    // With y pointing down, the arc from 180 to 360 degrees is the upper half, so shrubs stand up
    // from the horizon.
    cv::ellipse(scene, centre, cv::Size(rng.uniform(10, 30), rng.uniform(6, 14)), 0, 180, 360,
                cv::Scalar(50, 90, 70), cv::FILLED, cv::LINE_AA);
  }
  cv::Mat out;
  scene.convertTo(out, CV_8UC3);
  if (size != work) {
    // Area averaging when shrinking keeps the fine grain from aliasing; the choice looks at the
    // width only.
    cv::resize(out, out, size, 0, 0, size.width < work.width ? cv::INTER_AREA : cv::INTER_CUBIC);
  }
  return out;
}

std::vector<cv::Mat> renderRig(const Rig& rig, const cv::Mat& scene) {
  // The perturbed string is used, not the nominal one, so the images show the geometry a
  // calibration has to find.
  return renderFisheyes(scene, rig.truth);
}

cv::Matx33d rigToPanorama(const std::string& offset) {
  vlq::Offset parsed;
  parsed.setOffset(offset);
  std::vector<float> roll, pitch, yaw;
  parsed.getEuler(roll, pitch, yaw);
  std::vector<tagFisheyeIntrincParams<double>> lenses;
  std::vector<tagExtrincParams<double>> poses;
  std::vector<cv::Size> sizes;
  // A string that yields no lenses gives the identity instead of a rotation.
  if (fromString(offset, lenses, poses, sizes) <= 0 || roll.empty()) return cv::Matx33d::eye();
  // A lens sees l = P d in the calibration and l = M p in the lens model.
  return lensModelRotation(roll[0], pitch[0], yaw[0]).t() * poseRotation(poses[0]);
}

int RigMatches::count() const {
  int n = 0;
  // A match is stored only in the list of its lower-numbered lens, so the sum counts it once.
  for (const auto& list : matches) n += static_cast<int>(list.size());
  return n;
}

RigMatches exactMatches(const std::string& offset, unsigned seed, int perPair,
                        int maxRingDistance, double margin) {
  std::vector<tagFisheyeIntrincParams<double>> lenses;
  std::vector<tagExtrincParams<double>> poses;
  std::vector<cv::Size> sizes;
  // The returned lens count sizes all lists, so the offset must be a string that parses.
  const int n = fromString(offset, lenses, poses, sizes);
  RigMatches out;
  out.points.resize(n);
  out.matches.resize(n);
  std::vector<FisheyeCamera<double>> cameras;
  std::vector<cv::Matx33d> rotations;
  for (int i = 0; i < n; ++i) {
    cameras.emplace_back(lenses[i]);
    rotations.push_back(poseRotation(poses[i]));
  }
  // Writes the pixel in any case; it may be used only when the result is true, that is, inside the
  // frame and at least margin inside the circle.
  const auto project = [&](int lens, const cv::Vec3d& d, cv::Point2d& pixel) {
    const cv::Vec3d l = rotations[lens] * d;
    cameras[lens].projection(cv::Point3d(l[0], l[1], l[2]), pixel);
    const double rho = std::hypot(pixel.x - lenses[lens].cx, pixel.y - lenses[lens].cy);
    return pixel.x >= 1 && pixel.y >= 1 && pixel.x <= sizes[lens].width - 2 &&
           pixel.y <= sizes[lens].height - 2 && rho <= lenses[lens].radius - margin;
  };

  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      // The shorter way round the ring: of six lenses, 0 and 5 are 1 apart, not 5. With the
      // default limit of 2 only the opposite pairs, such as 0 and 3, are left out.
      const int gap = std::min(j - i, n - (j - i));
      if (gap > maxRingDistance) continue;
      int found = 0;
      // The limit on attempts ends the search for pairs that share little or no view; they get
      // fewer than perPair matches, or none.
      for (int attempt = 0; attempt < 200000 && found < perPair; ++attempt) {
        // Three independent normal values of equal spread, scaled to length 1, give directions
        // spread evenly over the sphere.
        cv::Vec3d d(gauss(rng), gauss(rng), gauss(rng));
        const double norm = cv::norm(d);
        if (norm < 1e-9) continue;
        d /= norm;
        cv::Point2d a, b;
        if (!project(i, d, a) || !project(j, d, b)) continue;
        // The indices are the current list sizes, so the match must be recorded before its two
        // points are appended.
        out.matches[i].emplace_back(static_cast<int>(out.points[i].size()),
                                    static_cast<int>(out.points[j].size()), j, 0.0f);
        out.points[i].emplace_back(static_cast<float>(a.x), static_cast<float>(a.y));
        out.points[j].emplace_back(static_cast<float>(b.x), static_cast<float>(b.y));
        ++found;
      }
    }
  }
  return out;
}

// The length of a rotation vector is its angle in radians, so a length of 0.0524 is about 3
// degrees.
double LensDifference::degrees() const { return cv::norm(rotation) * 180.0 / CV_PI; }

std::vector<LensDifference> compareOffsets(const std::string& a, const std::string& b) {
  vlq::Offset first, second;
  first.setOffset(a);
  second.setOffset(b);
  std::vector<float> roll1, pitch1, yaw1, roll2, pitch2, yaw2;
  std::vector<float> cx1, cy1, r1, cx2, cy2, r2;
  first.getEuler(roll1, pitch1, yaw1);
  second.getEuler(roll2, pitch2, yaw2);
  first.getCircle(cx1, cy1, r1);
  second.getCircle(cx2, cy2, r2);
  // With unequal lens counts only the lenses present in both strings are compared.
  std::vector<LensDifference> out(std::min(roll1.size(), roll2.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    const cv::Matx33d R1 = lensModelRotation(roll1[i], pitch1[i], yaw1[i]);
    const cv::Matx33d R2 = lensModelRotation(roll2[i], pitch2[i], yaw2[i]);
    cv::Vec3d vec;
    // Equal rotations make the product the identity and the vector zero. Comparing matrices avoids
    // false differences between angles such as 179.9 and -179.9.
    cv::Rodrigues(cv::Mat(R1 * R2.t()), vec);
    out[i].rotation = vec;
    out[i].centre = cv::Point2d(cx1[i] - cx2[i], cy1[i] - cy2[i]);
    out[i].radius = r1[i] - r2[i];
  }
  return out;
}

}  // namespace halvo_test
