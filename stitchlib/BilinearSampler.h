#pragma once
// The bilinear sampler behind vlq::Transform's slerp functions, inline so
// that the blenders' per-pixel loops can inline it. Use it through
// vlq::Transform.
//
// x wraps into [0, W) by the single-precision remainder (a wrap landing on W,
// or a NaN, reads column 0), y clamps to [0, H - 1]; the column after the last
// is column 0, the row after the last is the last. Weights and sums are single
// precision in a fixed order, so results are reproducible bit for bit.

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vlq {
namespace bilinear {

// Pixel indices and weights of one sample: (x0, y0), (x1, y0), (x0, y1),
// (x1, y1).
struct Tap {
  size_t p00, p10, p01, p11;
  float w00, w10, w01, w11;
};

// The column half of a tap: x0, x1 and the weight a of column x0.
inline void tapColumns(float x, int w, int& x0, int& x1, float& a) {
  const float width = static_cast<float>(w);
  if (x < 0.0f) {
    x = std::fmod(x, width) + width;
  } else if (x >= width) {
    x = std::fmod(x, width);
  }
  if (!(x >= 0.0f && x < width)) x = 0.0f;
  x0 = static_cast<int>(x);
  x1 = x0 + 1 >= w ? 0 : x0 + 1;
  a = static_cast<float>(x0) + (1.0f - x);
}

// The row half: y0, y1 and the weight b of row y0.
inline void tapRows(float y, int h, int& y0, int& y1, float& b) {
  const float lastRow = static_cast<float>(h - 1);
  if (y < 0.0f) y = 0.0f;
  if (y >= lastRow) y = lastRow;
  if (!(y >= 0.0f)) y = 0.0f;
  y0 = static_cast<int>(y);
  y1 = std::min(y0 + 1, h - 1);
  b = static_cast<float>(y0) + (1.0f - y);
}

// A tap from its two halves, for an image w pixels wide.
inline Tap combine(int x0, int x1, float a, int y0, int y1, float b, int w) {
  Tap t;
  t.w00 = a * b;
  t.w01 = a - t.w00;
  t.w10 = b - t.w00;
  t.w11 = ((1.0f - a) - b) + t.w00;
  const size_t row0 = static_cast<size_t>(y0) * w;
  const size_t row1 = static_cast<size_t>(y1) * w;
  t.p00 = row0 + x0;
  t.p10 = row0 + x1;
  t.p01 = row1 + x0;
  t.p11 = row1 + x1;
  return t;
}

inline Tap tap(float x, float y, int w, int h) {
  int x0, x1, y0, y1;
  float a, b;
  tapColumns(x, w, x0, x1, a);
  tapRows(y, h, y0, y1, b);
  return combine(x0, x1, a, y0, y1, b, w);
}

template <typename Sample>
inline float weighted(const Sample* src, const Tap& t, int stride, int k) {
  return ((static_cast<float>(src[t.p00 * stride + k]) * t.w00 +
           static_cast<float>(src[t.p10 * stride + k]) * t.w10) +
          static_cast<float>(src[t.p01 * stride + k]) * t.w01) +
         static_cast<float>(src[t.p11 * stride + k]) * t.w11;
}

// `count` channels of a `stride`-channel image into out; nothing for
// count < 1 or an empty image.
template <typename Sample>
inline void sample(const Sample* src, float x, float y, float* out, int w, int h, int stride,
                   int count) {
  if (count < 1 || w < 1 || h < 1) return;
  const Tap t = tap(x, y, w, h);
  for (int k = 0; k < count; ++k) out[k] = weighted(src, t, stride, k);
}

}  // namespace bilinear
}  // namespace vlq
