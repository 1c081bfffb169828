// Per-lens blend weights by panorama column, and the lens index map.

#include <cmath>
#include <cstring>

#include "Dewarp.h"

namespace vlq {

namespace {

// e of column j: longitude (degrees, in double) + yaw, + 60 k + 360, mod 360.
float sectorAngle(int column, int divisor, float yaw, int lens) {
  const double longitude = (2.0 * M_PI - column * 2.0 * M_PI / divisor) * 180.0 / M_PI;
  float e = static_cast<float>(longitude + static_cast<double>(yaw));
  e = e + static_cast<float>(60 * lens) + 360.0f;
  return static_cast<float>(std::fmod(static_cast<double>(e), 360.0));
}

// 0 up to l, a ramp over (l, l + w], 1 up to r, a ramp down over (r, r + w).
float feathered(float e, float l, float r, float w) {
  if (l < e && e <= l + w) return (e - l) / w;
  if (l + w < e && e <= r) return 1.0f;
  if (r < e && e < r + w) return 1.0f - (e - r) / w;
  return 0.0f;
}

// Fills row 0 with weight(e) per column, copies it down, and returns the
// new buffer.
template <typename Weight>
float* columnAlpha(int width, int height, MAPTYPE type, float yaw, int lens, Weight weight) {
  float* alpha = new float[static_cast<size_t>(width) * height]();
  const int divisor = type == MAPTYPE_NORMALIZED ? width - 1 : width;
  for (int j = 0; j < width; ++j) alpha[j] = weight(sectorAngle(j, divisor, yaw, lens));
  for (int i = 1; i < height; ++i) {
    std::memcpy(alpha + static_cast<size_t>(i) * width, alpha, sizeof(float) * width);
  }
  return alpha;
}

}  // namespace

float* Dewarp::getAlpha(int lens, int mode, MAPTYPE type, float yaw, float width) {
  const float l = 150.0f - width / 2.0f;
  const float r = 210.0f - width / 2.0f;
  const bool odd = lens % 2 != 0;
  float* alpha = columnAlpha(outWidth, outHeight, type, yaw, lens, [&](float e) {
    if (mode == 0) return feathered(e, l, r, width);
    if (mode == 1 && !odd) {
      if (118.5f < e && e <= 121.5f) return (e - 118.5f) / width;
      if (121.5f < e && e <= 238.5f) return 1.0f;
      if (238.5f < e && e < 241.5f) return 1.0f - (e - 238.5f) / width;
    }
    return 0.0f;
  });
  floatBuffers.push_back(alpha);
  return alpha;
}

float* Dewarp::getAlphaLeft(int lens, MAPTYPE type, float yaw, float width) {
  const float l = 120.0f - width / 2.0f;
  const float r = 180.0f - width / 2.0f;
  float* alpha = columnAlpha(outWidth, outHeight, type, yaw, lens,
                             [&](float e) { return feathered(e, l, r, width); });
  floatBuffers.push_back(alpha);
  return alpha;
}

float* Dewarp::getAlphaRight(int lens, MAPTYPE type, float yaw, float width) {
  const float l = 180.0f - width / 2.0f;
  const float r = 240.0f - width / 2.0f;
  float* alpha = columnAlpha(outWidth, outHeight, type, yaw, lens,
                             [&](float e) { return feathered(e, l, r, width); });
  floatBuffers.push_back(alpha);
  return alpha;
}

unsigned char* Dewarp::getAlphaIndex(const std::vector<float*>& alphas, int width, int height) {
  const size_t points = static_cast<size_t>(width) * height;
  unsigned char* index = new unsigned char[points]();
  byteBuffers.push_back(index);
  // One byte holds eight lenses; later entries have no bit to set.
  for (size_t i = 0; i < alphas.size() && i < 8; ++i) {
    const unsigned char bit = static_cast<unsigned char>(1u << i);
    for (size_t p = 0; p < points; ++p) {
      if (alphas[i][p] > 0.0f) index[p] |= bit;
    }
  }
  return index;
}

}  // namespace vlq
