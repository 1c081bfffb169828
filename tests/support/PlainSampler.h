#pragma once
// The bilinear sampler as first written, kept apart from the library's so
// that tests can pin the library's optimised loops to its bytes: x wraps into
// [0, W) by the single-precision remainder (a wrap onto W, or a NaN, reads
// column 0), y clamps to [0, H - 1], weights and sums in a fixed order.

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace halvo_test {

// `count` channels of a `stride`-channel image at (x, y) into out.
template <typename Sample>
void plainSample(const Sample* src, float x, float y, float* out, int w, int h, int stride,
                 int count) {
  if (count < 1 || w < 1 || h < 1) return;
  const float width = static_cast<float>(w);
  if (x < 0.0f) {
    x = std::fmod(x, width) + width;
  } else if (x >= width) {
    x = std::fmod(x, width);
  }
  if (!(x >= 0.0f && x < width)) x = 0.0f;
  const float lastRow = static_cast<float>(h - 1);
  if (y < 0.0f) y = 0.0f;
  if (y >= lastRow) y = lastRow;
  if (!(y >= 0.0f)) y = 0.0f;
  const int x0 = static_cast<int>(x);
  const int y0 = static_cast<int>(y);
  const int x1 = x0 + 1 >= w ? 0 : x0 + 1;
  const int y1 = std::min(y0 + 1, h - 1);
  const float a = static_cast<float>(x0) + (1.0f - x);
  const float b = static_cast<float>(y0) + (1.0f - y);
  const float w00 = a * b;
  const float w01 = a - w00;
  const float w10 = b - w00;
  const float w11 = ((1.0f - a) - b) + w00;
  const size_t p00 = static_cast<size_t>(y0) * w + x0, p10 = static_cast<size_t>(y0) * w + x1;
  const size_t p01 = static_cast<size_t>(y1) * w + x0, p11 = static_cast<size_t>(y1) * w + x1;
  for (int k = 0; k < count; ++k) {
    out[k] = ((static_cast<float>(src[p00 * stride + k]) * w00 +
               static_cast<float>(src[p10 * stride + k]) * w10) +
              static_cast<float>(src[p01 * stride + k]) * w01) +
             static_cast<float>(src[p11 * stride + k]) * w11;
  }
}

}  // namespace halvo_test
