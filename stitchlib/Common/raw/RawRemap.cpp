/*
 * Resamples 16-bit one-channel Bayer mosaics through float coordinate maps, into another mosaic or
 * an 8-bit colour image. The public functions first check map, source and rectangle, then give the
 * output its size and type, and last pass views or matrices to a templated kernel that does the
 * sampling. Views carry a bare data pointer, so the view of an output must be taken after that
 * output has been sized. The kernels do not check sizes: they rely on their callers for even
 * sides, matching maps and non-zero divisors.
 */
#include "Common/raw/RawRemap.h"

#include <cmath>
#include <cstdint>

namespace vlq {
namespace raw {

namespace {

// An empty map skips the pointer setup and comes back as a default view. The step is in bytes, so
// maps with padded rows or cut out of larger matrices work too.
MAPData<cv::Point2f> pointMap(const cv::Mat& map) {
  CV_Assert(map.empty() || map.type() == CV_32FC2);
  MAPData<cv::Point2f> m;
  if (map.empty()) return m;
  m.data = map.ptr<cv::Point2f>(0);
  m.cols = map.cols;
  m.rows = map.rows;
  m.step = static_cast<int>(map.step[0]);
  return m;
}

// Views one float component of a map. `first` may point inside an interleaved pair, while `cols`
// counts points, not floats; the reader supplies the stride between points. The row step stays
// that of the whole matrix.
MAPData<float> floatMap(const cv::Mat& map, const float* first, int cols) {
  MAPData<float> m;
  m.data = first;
  m.cols = cols;
  m.rows = map.rows;
  m.step = static_cast<int>(map.step[0]);
  return m;
}

// An output already holding at least rows x cols 16-bit samples is written in
// place (its top-left part); any other is replaced, zeroed so that samples a
// remap leaves alone are not uninitialised memory.
void mosaicOutput(cv::Mat& dst, int rows, int cols) {
  // Only channel count and sample size are tested, so a signed 16-bit output is kept with its own
  // type. In a larger output, samples beyond rows x cols keep their old values.
  const bool fits = !dst.empty() && dst.channels() == 1 && dst.elemSize() == 2 &&
                    dst.rows >= rows && dst.cols >= cols;
  if (!fits) dst = cv::Mat::zeros(rows, cols, CV_16UC1);
}

void colourOutput(cv::Mat& dst, cv::Rect rect) {
  const bool fits = dst.rows == rect.height && dst.cols == rect.width &&
                    dst.depth() == CV_8U && (dst.channels() == 3 || dst.channels() == 4);
  // `create` does not clear the memory; the colour kernels write channels 0 to 2 of every pixel,
  // which covers the whole of a fresh CV_8UC3 image.
  if (!fits) dst.create(rect.height, rect.width, CV_8UC3);
}

// Guards the scaled-map kernels, which divide by the rectangle's width and height.
void requireRect(cv::Rect rect, const char* function) {
  if (rect.width <= 0 || rect.height <= 0) {
    throw cv::Exception(cv::Error::BadImageSize, "rectangle size should not be zero", function,
                        __FILE__, __LINE__);
  }
}

// Blue and red to 8 bits: 4080 and above (read unsigned) saturate.
inline std::uint8_t toByte16(short s) {
  const unsigned short u = static_cast<unsigned short>(s);
  // 4080 is 255 * 16, so the clamp meets the division without a jump: 4079 / 16 gives 254, 4080
  // gives 255. Without it 4096 / 16 = 256 would wrap to 0. A negative s such as -1 reads as 65535
  // and becomes 255.
  return u >= 4080 ? 255 : static_cast<std::uint8_t>(u / 16);
}

// Green carries twice the range.
inline std::uint8_t toByte32(short s) {
  const unsigned short u = static_cast<unsigned short>(s);
  // The same limit for a divisor of 32: 8159 / 32 gives 254, and from 8160 = 255 * 32 on the
  // result is 255.
  return u > 8159 ? 255 : static_cast<std::uint8_t>(u / 32);
}

// Map point at (row, col) of a scaled map, (0, 0) outside it. The index is
// tested as a float so that huge products never reach an int.
inline cv::Point2f scaledPoint(const MAPData<cv::Point2f>& map, float row, float col) {
  // Written as a negated conjunction so that a NaN index, for which each comparison is false, also
  // takes the (0, 0) branch.
  if (!(row >= 0.0f && row < static_cast<float>(map.rows) && col >= 0.0f &&
        col < static_cast<float>(map.cols))) {
    return cv::Point2f(0.0f, 0.0f);
  }
  return map.at(static_cast<int>(row), static_cast<int>(col));
}

template <typename T>
inline T* outRow(rawImageData<T>& dst, int row) {
  // The step is in bytes, hence the detour through a byte pointer. Widening to ptrdiff_t before
  // multiplying keeps the offset of a late row in a big image from overflowing an int.
  return reinterpret_cast<T*>(reinterpret_cast<std::uint8_t*>(dst.data) +
                              static_cast<std::ptrdiff_t>(dst.step) * row);
}

}  // namespace

// Each map point, in cell coordinates, fills one 2 x 2 output block: red and green on the top row,
// green and blue on the bottom. `pointStride` is the distance in floats between neighbouring
// points, 2 for interleaved pairs and 1 for separate matrices. The output needs at least twice the
// map's rows and columns.
template <typename T>
void raw_remap_bilinear(const rawImageData<T>& src, rawImageData<T>& dst,
                        const MAPData<float>& mapX, const MAPData<float>& mapY,
                        int pointStride) {
  for (int i = 0; i < mapX.rows; ++i) {
    T* top = outRow(dst, 2 * i);
    T* bottom = outRow(dst, 2 * i + 1);
    for (int j = 0; j < mapX.cols; ++j) {
      const float x = mapX.at(i, j * pointStride);
      const float y = mapY.at(i, j * pointStride);
      // The blue site needs the most room: when it has a sample, all do.
      T blue;
      // Testing blue before any write keeps blocks whole: either all four samples are written or
      // none is. It goes to a local first because a rejected point must leave the output as it
      // was.
      if (!src.cell(x, y, 1, 1, blue)) continue;
      src.cell(x, y, 0, 0, top[2 * j]);
      src.cell(x, y, 0, 1, top[2 * j + 1]);
      src.cell(x, y, 1, 0, bottom[2 * j]);
      bottom[2 * j + 1] = blue;
    }
  }
}

template <typename T>
void raw_remap_bilinear2(const rawImageData<T>& src, rawImageData<T>& dst,
                         const MAPData<cv::Point2f>& map) {
  for (int i = 0; i < map.rows; ++i) {
    T* out = outRow(dst, i);
    for (int j = 0; j < map.cols; ++j) {
      const cv::Point2f p = map.at(i, j);
      // The parity of the output position selects the colour: (0, 0) is red, (0, 1) and (1, 0) are
      // green, (1, 1) is blue. This index is the output's own, so the mosaic layout holds wherever
      // the map point lies.
      const bool evenRow = (i & 1) == 0;
      const bool evenCol = (j & 1) == 0;
      if (evenRow && evenCol) {
        out[j] = src.R2(p.x, p.y);
      } else if (!evenRow && !evenCol) {
        out[j] = src.B2(p.x, p.y);
      } else {
        out[j] = src.GG2(p.x, p.y);
      }
    }
  }
}

// Walks the rectangle in 2 x 2 blocks, so its width and height must be even or the last block
// would write past the output. Each of the four samples looks up its own map point, without
// interpolating between map entries.
template <typename T>
void raw_remap_bilinear_withScaledMap(const rawImageData<T>& src, rawImageData<T>& dst,
                                      const MAPData<cv::Point2f>& map, cv::Rect rect) {
  // Map entries per output pixel. With 300 map columns and a width of 400, sx is 0.75: the block
  // at i = 2 reads column floor(1.5) = 1 for its left samples and floor(2.25) = 2 for its right
  // ones.
  const float sx = static_cast<float>(map.cols) / static_cast<float>(rect.width);
  const float sy = static_cast<float>(map.rows) / static_cast<float>(rect.height);
  for (int j = rect.y; j < rect.y + rect.height; j += 2) {
    const float jy = static_cast<float>(j) * sy;
    const float o = std::floor(jy);
    const float o2 = std::floor(jy + sy);
    T* top = outRow(dst, j - rect.y);
    T* bottom = outRow(dst, j - rect.y + 1);
    for (int i = rect.x; i < rect.x + rect.width; i += 2) {
      const float ix = static_cast<float>(i) * sx;
      const float c = std::floor(ix);
      const float c2 = std::floor(ix + sx);
      // Map lookups use the absolute i and j, while writes are relative to the rectangle's corner.
      const int col = i - rect.x;
      const cv::Point2f red = scaledPoint(map, o, c);
      const cv::Point2f greenRight = scaledPoint(map, o, c2);
      const cv::Point2f greenBelow = scaledPoint(map, o2, c);
      const cv::Point2f blue = scaledPoint(map, o2, c2);
      // Starts at 0 so that a red point without a source sample still writes a defined value;
      // unlike raw_remap_bilinear, this kernel writes every sample of the block.
      T r = 0;
      src.cell(red.x, red.y, 0, 0, r);
      top[col] = r;
      // The map holds cell coordinates but this call takes pixels, so the point is doubled and
      // moved to its green site: cell point (3.5, 2) becomes pixel (8, 4).
      top[col + 1] = src.GG2(2.0f * greenRight.x + 1.0f, 2.0f * greenRight.y);
      bottom[col] = src.GG2(2.0f * greenBelow.x, 2.0f * greenBelow.y + 1.0f);
      bottom[col + 1] = src.B(blue.x, blue.y);
    }
  }
}

// Uses only the size of `rect`: point (0, 0) of the map belongs to output pixel (0, 0) whatever
// rect.x and rect.y are. The map must be at least as large as the rectangle.
template <typename T>
void raw_raw_remap2rgb_bilinear(const rawImageData<T>& src, cv::Mat& dst,
                                const MAPData<cv::Point2f>& map, cv::Rect rect) {
  const int channels = dst.channels();
  for (int i = 0; i < rect.height; ++i) {
    std::uint8_t* out = dst.ptr<std::uint8_t>(i);
    // Advancing by the channel count leaves the fourth byte of a 4-channel output untouched.
    for (int j = 0; j < rect.width; ++j, out += channels) {
      const cv::Point2f p = map.at(i, j);
      out[0] = toByte16(src.B2(p.x, p.y));
      out[1] = toByte32(src.GG2(p.x, p.y));
      out[2] = toByte16(src.R2(p.x, p.y));
    }
  }
}

template <typename T>
void raw_remap2rgb_bilinear_withScaledMap(const rawImageData<T>& src, cv::Mat& dst,
                                          const MAPData<cv::Point2f>& map, cv::Rect rect) {
  const float sx = static_cast<float>(map.cols) / static_cast<float>(rect.width);
  const float sy = static_cast<float>(map.rows) / static_cast<float>(rect.height);
  const int channels = dst.channels();
  for (int i = rect.y; i < rect.y + rect.height; ++i) {
    const float row = std::floor(static_cast<float>(i) * sy);
    std::uint8_t* out = dst.ptr<std::uint8_t>(i - rect.y);
    for (int j = rect.x; j < rect.x + rect.width; ++j, out += channels) {
      const cv::Point2f p = scaledPoint(map, row, std::floor(static_cast<float>(j) * sx));
      // Red goes first here, the reverse of raw_raw_remap2rgb_bilinear; swapping the two entry
      // points therefore swaps red and blue.
      out[0] = toByte16(src.R2(p.x, p.y));
      out[1] = toByte32(src.GG2(p.x, p.y));
      out[2] = toByte16(src.B2(p.x, p.y));
    }
  }
}

// The header only declares the kernels, so other files can link just the sample types instantiated
// here. A new type needs its own line.
template void raw_remap_bilinear<unsigned short>(const rawImageData<unsigned short>&,
                                                 rawImageData<unsigned short>&,
                                                 const MAPData<float>&, const MAPData<float>&,
                                                 int);
template void raw_remap_bilinear2<unsigned short>(const rawImageData<unsigned short>&,
                                                  rawImageData<unsigned short>&,
                                                  const MAPData<cv::Point2f>&);
template void raw_remap_bilinear_withScaledMap<short>(const rawImageData<short>&,
                                                      rawImageData<short>&,
                                                      const MAPData<cv::Point2f>&, cv::Rect);
template void raw_raw_remap2rgb_bilinear<short>(const rawImageData<short>&, cv::Mat&,
                                                const MAPData<cv::Point2f>&, cv::Rect);
template void raw_remap2rgb_bilinear_withScaledMap<short>(const rawImageData<short>&, cv::Mat&,
                                                          const MAPData<cv::Point2f>&, cv::Rect);

void remap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map) {
  const MAPData<cv::Point2f> points = pointMap(map);
  const rawImageData<unsigned short> in = rawView<unsigned short>(src);
  mosaicOutput(dst, 2 * map.rows, 2 * map.cols);
  rawImageData<unsigned short> out = rawView<unsigned short>(dst);
  if (map.empty()) return;
  // The pairs are read as two interleaved float maps: point j has x at float 2j and y at 2j + 1,
  // so point 3 uses floats 6 and 7. The empty map has already returned, before any pointer
  // arithmetic.
  const float* first = reinterpret_cast<const float*>(points.data);
  raw_remap_bilinear(in, out, floatMap(map, first, map.cols),
                     floatMap(map, first + 1, map.cols), 2);
}

void remap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mapX, const cv::Mat& mapY) {
  // The kernel loops over mapX alone and reads mapY at the same indices, so the sizes must agree.
  CV_Assert((mapX.empty() && mapY.empty()) ||
            (mapX.type() == CV_32FC1 && mapY.type() == CV_32FC1 && mapX.size() == mapY.size()));
  const rawImageData<unsigned short> in = rawView<unsigned short>(src);
  mosaicOutput(dst, 2 * mapX.rows, 2 * mapX.cols);
  rawImageData<unsigned short> out = rawView<unsigned short>(dst);
  if (mapX.empty()) return;
  MAPData<float> x = floatMap(mapX, mapX.ptr<float>(0), mapX.cols);
  MAPData<float> y = floatMap(mapY, mapY.ptr<float>(0), mapY.cols);
  raw_remap_bilinear(in, out, x, y, 1);
}

void remap2(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map) {
  // An even size keeps every 2 x 2 colour block complete; the test runs first so that a throw
  // leaves the output alone.
  if ((map.cols & 1) != 0 || (map.rows & 1) != 0) {
    throw cv::Exception(cv::Error::BadImageSize, "image size should be even", "remap2", __FILE__,
                        __LINE__);
  }
  const MAPData<cv::Point2f> points = pointMap(map);
  const rawImageData<unsigned short> in = rawView<unsigned short>(src);
  mosaicOutput(dst, map.rows, map.cols);
  rawImageData<unsigned short> out = rawView<unsigned short>(dst);
  raw_remap_bilinear2(in, out, points);
}

void remap_withScaledMap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, cv::Rect rect) {
  // Clearing the lowest bit rounds down to even: (3, 5, 7, 9) becomes (2, 4, 6, 8). It precedes
  // the size check because a width of 1 turns into 0 and must be refused.
  rect = cv::Rect(rect.x & ~1, rect.y & ~1, rect.width & ~1, rect.height & ~1);
  requireRect(rect, "remap_withScaledMap");
  const MAPData<cv::Point2f> points = pointMap(map);
  const rawImageData<short> in = rawView<short>(src);
  if (dst.rows != rect.height || dst.cols != rect.width || dst.type() != CV_16UC1) {
    dst.create(rect.height, rect.width, CV_16UC1);
  }
  rawImageData<short> out = rawView<short>(dst);
  raw_remap_bilinear_withScaledMap(in, out, points, rect);
}

void remap_raw2rgb(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, cv::Rect rect) {
  CV_Assert(rect.width >= 0 && rect.height >= 0);
  const MAPData<cv::Point2f> points = pointMap(map);
  // Every output pixel reads its own map point.
  CV_Assert(map.cols >= rect.width && map.rows >= rect.height);
  const rawImageData<short> in = rawView<short>(src);
  colourOutput(dst, rect);
  raw_raw_remap2rgb_bilinear(in, dst, points, rect);
}

void remap_raw2rgb_withScaledMap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map,
                                 cv::Rect rect) {
  requireRect(rect, "remap_raw2rgb_withScaledMap");
  const MAPData<cv::Point2f> points = pointMap(map);
  const rawImageData<short> in = rawView<short>(src);
  colourOutput(dst, rect);
  raw_remap2rgb_bilinear_withScaledMap(in, dst, points, rect);
}

}  // namespace raw
}  // namespace vlq
