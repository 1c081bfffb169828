#pragma once
// Where an output pixel (or Bayer site) of a seamless blender samples the
// lens maps: the nearest map pixel, whose lens bits say which lenses can have
// weight there, and the map point a rotation of the panorama moves it to.

#include <algorithm>
#include <cmath>

#include "BilinearSampler.h"

namespace vlq::map_points {

constexpr float kTwoPi = 6.2831855f;
constexpr double kPi = 3.14159265358979323846;

inline int nearestColumn(float x, int mw) {
  int jx = static_cast<int>(x + 0.5f);
  return jx >= mw ? jx % mw : (jx < 0 ? 0 : jx);
}

inline int nearestRow(float y, int mh) {
  int iy = static_cast<int>(y + 0.5f);
  return iy >= mh ? mh - 1 : (iy < 0 ? 0 : iy);
}

// The map point (x, y) turned by the row-major 3 x 3 rotation m: its direction
// on the sphere map (mw x mh, three floats a pixel), rotated, back to a map
// point.
inline void rotate(const float* dirs, const float* m, int mw, int mh, float& x, float& y) {
  float p[3];
  bilinear::sample(dirs, x, y, p, mw, mh, 3, 3);
  const float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  p[0] /= len;
  p[1] /= len;
  p[2] /= len;
  float v[3];
  for (int row = 0; row < 3; ++row) {
    v[row] = m[3 * row] * p[0] + m[3 * row + 1] * p[1] + m[3 * row + 2] * p[2];
  }
  // A float rotation can push |v2| a rounding step past 1 at the poles.
  const float theta = std::acos(std::clamp(v[2], -1.0f, 1.0f));
  const float phi = std::fmod(std::atan2(v[1], v[0]) + kTwoPi, kTwoPi);
  x = mw * (kTwoPi - phi) / kTwoPi;
  y = static_cast<float>(static_cast<double>(mh * theta) / kPi);
}

}  // namespace vlq::map_points
