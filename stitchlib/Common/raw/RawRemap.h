#pragma once
// Remaps of 16-bit Bayer mosaics through float maps, each output sample
// interpolated only from source samples of its own colour (RawImageData.h).
// Two outputs: a mosaic of the same layout, or an 8-bit colour image.
//
// Maps are CV_32FC2 (x, y) or a pair of CV_32FC1. Pixel coordinates are a
// source column and row; cell coordinates count 2 x 2 cells, cell (x, y)
// having its red sample at column 2x, row 2y.
//
// Sources must be one-channel 16-bit. Map points outside the source give 0
// (or, for `remap`, leave the output sample as it was); nothing is logged.
// Safe to call concurrently, each call with its own output.

#include <opencv2/core.hpp>

#include "Common/raw/RawImageData.h"

namespace vlq {
namespace raw {

// A view of a one-channel 16-bit matrix, read as T whatever its signedness;
// throws cv::Exception for any other matrix (it would be read past its rows).
template <typename T>
rawImageData<T> rawView(const cv::Mat& m) {
  CV_Assert(m.empty() || (m.channels() == 1 && m.elemSize() == 2));
  rawImageData<T> v;
  if (m.empty()) return v;
  v.cols = m.cols;
  v.rows = m.rows;
  v.step = static_cast<int>(m.step[0]);
  v.data = reinterpret_cast<T*>(m.data);
  return v;
}

// Mosaic of 2 x map rows by 2 x map columns (CV_16UC1) from a cell-coordinate
// map; the source is read as unsigned. A map point is used only when its
// whole cell and the next ones right and down lie inside the source; its four
// output samples are otherwise left as they were. An output that is not
// one-channel 16-bit or is too small is replaced by a zeroed one.
void remap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map);
void remap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mapX, const cv::Mat& mapY);

// Mosaic of the map's size (CV_16UC1) from a pixel-coordinate map, one point
// per output sample, sampled with its output site's colour (unsigned).
// Throws cv::Exception (BadImageSize, "image size should be even") for a map
// with an odd side, without touching the output. Output rule as `remap`.
void remap2(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map);

// Mosaic of rect's size (each of x, y, width, height rounded down to even)
// from a cell-coordinate map smaller than the output: output block (row j,
// column i), absolute, reads map rows floor(j * sy), floor(j * sy + sy) and
// columns floor(i * sx), floor(i * sx + sx), sx = map cols / width; points
// outside the map read (0, 0). Greens sit at pixel (2x + 1, 2y) and
// (2x, 2y + 1) of their point. The source is read as signed. Throws like
// `remap2` for a rectangle empty after the rounding.
void remap_withScaledMap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, cv::Rect rect);

// 8-bit colour image of rect's size, blue, green, red, from a pixel-coordinate
// map covering the rectangle (point (i - rect.y, j - rect.x) for output pixel
// (i, j)). Blue and red are s / 16, green s / 32, saturating at 255 (a
// negative interpolation reads as large); the source is read as signed. An
// 8-bit output of rect's size with 3 or 4 channels gets channels 0 to 2
// written and keeps the rest; any other output is replaced by CV_8UC3.
void remap_raw2rgb(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, cv::Rect rect);

// As `remap_raw2rgb` from a map smaller than the output, scaled as in
// `remap_withScaledMap` but without the rounding, and red, green, blue in
// channels 0 to 2. Throws like `remap2` for an empty rectangle.
void remap_raw2rgb_withScaledMap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map,
                                 cv::Rect rect);

// The kernels behind the operations above, over views.
template <typename T>
void raw_remap_bilinear(const rawImageData<T>& src, rawImageData<T>& dst,
                        const MAPData<float>& mapX, const MAPData<float>& mapY, int pointStride);
template <typename T>
void raw_remap_bilinear2(const rawImageData<T>& src, rawImageData<T>& dst,
                         const MAPData<cv::Point2f>& map);
template <typename T>
void raw_remap_bilinear_withScaledMap(const rawImageData<T>& src, rawImageData<T>& dst,
                                      const MAPData<cv::Point2f>& map, cv::Rect rect);
template <typename T>
void raw_raw_remap2rgb_bilinear(const rawImageData<T>& src, cv::Mat& dst,
                                const MAPData<cv::Point2f>& map, cv::Rect rect);
template <typename T>
void raw_remap2rgb_bilinear_withScaledMap(const rawImageData<T>& src, cv::Mat& dst,
                                          const MAPData<cv::Point2f>& map, cv::Rect rect);

}  // namespace raw
}  // namespace vlq
