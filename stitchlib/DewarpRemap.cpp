// Masks of maps and the bilinear remap of fisheye images through them. The
// allocating forms hold their buffer until the band threads are done, since a
// thread that fails to start throws.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "BilinearLanes.h"
#include "Dewarp.h"
#include "RowBands.h"

namespace vlq {

namespace {

// Remaps rows [begin, end) of the output: `written` channels of a
// srcChannels-channel source into an outChannels-channel output. Positions
// are scaled by (sx, sy); a negative (or NaN) coordinate leaves the point
// alone; positions past the last column or row read the edge pixel.
void remapRows(const unsigned char* src, unsigned char* dst, const float* map, int srcW, int srcH,
               int outW, int begin, int end, int colBegin, int colEnd, int srcChannels,
               int outChannels, int written, float sx, float sy) {
  const float lastX = static_cast<float>(srcW - 1);
  const float lastY = static_cast<float>(srcH - 1);
  // The lane path carries at most four channels. srcEnd lets it tell whether a four-byte load
  // would run past the source.
  const bool vectorLanes = (srcChannels == 3 || srcChannels == 4) && written <= 4;
  const unsigned char* srcEnd = src + static_cast<size_t>(srcW) * srcH * srcChannels;
  for (int row = begin; row < end; ++row) {
    for (int col = colBegin; col < colEnd; ++col) {
      const size_t p = static_cast<size_t>(row) * outW + col;
      float x = sx * map[2 * p];
      float y = sy * map[2 * p + 1];
      // Written as negated comparisons because NaN fails x >= 0 too, while a plain x < 0 test
      // would let it through to the int conversion. A skipped point keeps what dst already holds.
      if (!(x >= 0.0f) || !(y >= 0.0f)) continue;
      // Clamping comes before the conversion to int, which is undefined for a float too large for
      // int. With srcW = 100, x = 250 becomes 99, so x0 = x1 = 99 and the edge column is read
      // alone.
      x = std::min(x, lastX);
      y = std::min(y, lastY);
      const int x0 = static_cast<int>(x);
      const int y0 = static_cast<int>(y);
      const int x1 = std::min(x0 + 1, srcW - 1);
      const int y1 = std::min(y0 + 1, srcH - 1);
      // a and b are the weights of the left column and the upper row. x = 2.25 and y = 5.5 give a
      // = 0.75, b = 0.5 and the weights 0.375, 0.125, 0.375, 0.125, which add up to 1.
      const float a = 1.0f - (x - static_cast<float>(x0));
      const float b = 1.0f - (y - static_cast<float>(y0));
      const float w00 = a * b;
      const float w10 = (1.0f - a) * b;
      const float w01 = a * (1.0f - b);
      const float w11 = (1.0f - a) * (1.0f - b);
      const unsigned char* s00 = src + (static_cast<size_t>(y0) * srcW + x0) * srcChannels;
      const unsigned char* s10 = src + (static_cast<size_t>(y0) * srcW + x1) * srcChannels;
      const unsigned char* s01 = src + (static_cast<size_t>(y1) * srcW + x0) * srcChannels;
      const unsigned char* s11 = src + (static_cast<size_t>(y1) * srcW + x1) * srcChannels;
      unsigned char* out = dst + p * outChannels;
      if (vectorLanes) {
        // Channel c in lane c, the same products and sums in the same order.
        auto texel = [&](const unsigned char* s) {
          // For the last pixel of a 3-channel image s + 3 equals srcEnd, so the last argument is
          // false there.
          return lanes::texelAt(s, srcChannels, s + 4 <= srcEnd);
        };
        int q[4];
        // Adding 0.5 before the truncation rounds to nearest: 97.6 becomes 98.1 and then 98. As
        // the weights add up to 1, the value stays within 0..255 and the narrowing needs no clamp.
        lanes::truncate(lanes::plus(lanes::mix(texel(s00), texel(s10), texel(s01), texel(s11),
                                               w00, w10, w01, w11),
                                    0.5f),
                        q);
        for (int c = 0; c < written; ++c) out[c] = static_cast<unsigned char>(q[c]);
        continue;
      }
      for (int c = 0; c < written; ++c) {
        const float v = static_cast<float>(s00[c]) * w00 + static_cast<float>(s10[c]) * w10 +
                        static_cast<float>(s01[c]) * w01 + static_cast<float>(s11[c]) * w11 +
                        0.5f;
        out[c] = static_cast<unsigned char>(static_cast<int>(v));
      }
    }
  }
}

// The remap over rows shared out in square tiles (the source rows a tile
// reads stay in cache) to as many cores as the size is worth.
void remapTiles(const unsigned char* src, unsigned char* dst, const float* map, int srcW,
                int srcH, int outW, int outH, int srcChannels, int outChannels, int written,
                float sx, float sy) {
  constexpr int kTile = 32;
  runRowChunks(
      outH, kTile,
      [&](int begin, int end) {
        for (int c0 = 0; c0 < outW; c0 += kTile) {
          // The last tile is cut at the image edge: outW = 70 gives columns 0..31, 32..63 and
          // 64..69.
          remapRows(src, dst, map, srcW, srcH, outW, begin, end, c0, std::min(outW, c0 + kTile),
                    srcChannels, outChannels, written, sx, sy);
        }
      },
      workersFor(static_cast<size_t>(outW) * outH));
}

}  // namespace

// A point gets 1 when both coordinates are non-negative, the counterpart of the skip test in
// remapRows; NaN leaves 0. Coordinates past the source's far edge still count, since the remap
// clamps them. The two unnamed arguments are not used.
void Dewarp::getMask(unsigned char* mask, const float* map, int, int, int width, int height) {
  if (width < 1 || height < 1) return;
  std::memset(mask, 0, static_cast<size_t>(width) * height);
  runRowBands(height, 8, [&](int begin, int end) {
    for (size_t p = static_cast<size_t>(begin) * width; p < static_cast<size_t>(end) * width;
         ++p) {
      if (map[2 * p] >= 0.0f && map[2 * p + 1] >= 0.0f) mask[p] = 1;
    }
  });
}

unsigned char* Dewarp::getMask(const float* map, int a, int b, int width, int height) {
  std::unique_ptr<unsigned char[]> mask(
      new unsigned char[static_cast<size_t>(std::max(width, 0)) * std::max(height, 0)]());
  getMask(mask.get(), map, a, b, width, height);
  // Ownership passes to the caller, who must free the array with delete[], even the zero-length
  // one returned when a size is below 1.
  return mask.release();
}

// The output is cleared first, so points the map leaves out are black, and an empty source gives a
// black image rather than untouched memory.
void Dewarp::getImage(const unsigned char* src, unsigned char* dst, const float* map, int srcW,
                      int srcH, int outW, int outH, int channels, MAPTYPE type) {
  if (outW < 1 || outH < 1 || channels < 1) return;
  std::memset(dst, 0, static_cast<size_t>(outW) * outH * channels);
  if (srcW < 1 || srcH < 1) return;
  const bool normalized = type == MAPTYPE_NORMALIZED;
  // A normalized map is scaled by the full source size: 0.5 on a width of 1920 gives 960, while
  // 1.0 gives 1920 and is clamped to column 1919 in remapRows.
  const float sx = normalized ? static_cast<float>(srcW) : 1.0f;
  const float sy = normalized ? static_cast<float>(srcH) : 1.0f;
  remapTiles(src, dst, map, srcW, srcH, outW, outH, channels, channels, channels, sx, sy);
}

unsigned char* Dewarp::getImage(const unsigned char* src, const float* map, int srcW, int srcH,
                                int outW, int outH, int channels) {
  std::unique_ptr<unsigned char[]> dst(new unsigned char[static_cast<size_t>(std::max(outW, 0)) *
                                                         std::max(outH, 0) *
                                                         std::max(channels, 0)]());
  getImage(src, dst.get(), map, srcW, srcH, outW, outH, channels, MAPTYPE_PIXEL);
  return dst.release();
}

// Nothing is cleared here: skipped points, and output channels beyond the source's, keep the
// caller's bytes. Going from 3 to 4 channels writes three and leaves the fourth alone.
void Dewarp::getImage(const unsigned char* src, unsigned char* dst, const float* map, int srcW,
                      int srcH, int outW, int outH, int srcChannels, int outChannels) {
  const int written = std::min(srcChannels, outChannels);
  if (outW < 1 || outH < 1 || written < 1 || srcW < 1 || srcH < 1) return;
  remapTiles(src, dst, map, srcW, srcH, outW, outH, srcChannels, outChannels, written, 1.0f,
             1.0f);
}

unsigned char* Dewarp::getImage(const unsigned char* src, const float* map, int srcW, int srcH,
                                int outW, int outH, int srcChannels, int outChannels) {
  // The zeroed buffer matters because the filling form does not clear: with 3 channels in and 4
  // out, the fourth byte of each pixel stays 0.
  std::unique_ptr<unsigned char[]> dst(new unsigned char[static_cast<size_t>(std::max(outW, 0)) *
                                                         std::max(outH, 0) *
                                                         std::max(outChannels, 0)]());
  getImage(src, dst.get(), map, srcW, srcH, outW, outH, srcChannels, outChannels);
  return dst.release();
}

}  // namespace vlq
