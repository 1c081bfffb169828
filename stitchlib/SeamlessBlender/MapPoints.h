#pragma once
// Where an output pixel (or Bayer site) of a seamless blender samples the
// lens maps: the nearest map pixel, whose lens bits say which lenses can have
// weight there, and the map point a rotation of the panorama moves it to.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>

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

// The rows of a 3 x 3 float rotation into m; false (m zero) when there is
// none.
inline bool rotationRows(const cv::Mat& rotation, float* m) {
  for (int i = 0; i < 9; ++i) m[i] = 0.0f;
  if (rotation.data == nullptr || rotation.empty()) return false;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) m[3 * row + col] = rotation.ptr<float>(row)[col];
  return true;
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

// Calls visit(k, same) for each lens k, in order, whose bit is set in the
// `words` lens words of map pixel `at`; `same` says whether lens k's two final
// maps agree on all four map pixels of the tap (sameBits), so that its right
// side samples what its left side does.
template <typename Visit>
inline void forEachLens(const uint32_t* lensBits, const uint32_t* sameBits, size_t at,
                        const bilinear::Tap& t, int words, Visit visit) {
  const uint32_t* lenses = lensBits + at * words;
  for (int wd = 0; wd < words; ++wd) {
    uint32_t pending = lenses[wd];
    if (!pending) continue;
    const uint32_t agree = sameBits[t.p00 * words + wd] & sameBits[t.p10 * words + wd] &
                           sameBits[t.p01 * words + wd] & sameBits[t.p11 * words + wd];
    while (pending) {
      const int bit = __builtin_ctz(pending);
      pending &= pending - 1;
      visit(wd * 32 + bit, ((agree >> bit) & 1u) != 0);
    }
  }
}

}  // namespace vlq::map_points
