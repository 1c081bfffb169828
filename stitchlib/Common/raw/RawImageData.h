#pragma once
// Views of a 16-bit Bayer mosaic and of a float map, and the per-colour
// samplers the raw remaps and the raw blender read through.
//
// Layout: red at even row and even column, blue at odd row and odd column,
// green where row + column is odd. Samplers only blend samples of their own
// colour, so a mosaic is remapped without demosaicing it.
//
// Arithmetic is fixed so results are reproducible: a horizontal blend is
// single precision truncated to T, the vertical blend of two of them double
// precision truncated to T. A point whose samples are not all inside the image
// (NaN and infinities included) gives 0; the forms taking an output say so by
// answering false.

#include <cmath>
#include <cstdint>

namespace vlq {
namespace raw {

template <typename T>
struct rawImageData {
  int cols = 0;
  int rows = 0;
  int step = 0;  // bytes from one row to the next
  T* data = nullptr;

  T at(int row, int col) const {
    return reinterpret_cast<const T*>(reinterpret_cast<const std::uint8_t*>(data) +
                                      static_cast<std::ptrdiff_t>(step) * row)[col];
  }

  // Through int, so a negative or extrapolated value wraps as the sample type
  // does instead of being undefined for unsigned T.
  static T fromFloat(float v) { return static_cast<T>(static_cast<int>(v)); }
  static T fromDouble(double v) { return static_cast<T>(static_cast<int>(v)); }

  // Blend of the same-colour samples at (r0, c0), (r0, c0 + 2), (r0 + 2, c0),
  // (r0 + 2, c0 + 2); the caller has checked they are inside.
  T blend4(int r0, int c0, float fx, float fy) const {
    const T top = fromFloat(static_cast<float>(at(r0, c0)) * (1.0f - fx) +
                            static_cast<float>(at(r0, c0 + 2)) * fx);
    const T bottom = fromFloat(static_cast<float>(at(r0 + 2, c0)) * (1.0f - fx) +
                               static_cast<float>(at(r0 + 2, c0 + 2)) * fx);
    const double dy = fy;
    return fromDouble(static_cast<double>(top) * (1.0 - dy) + static_cast<double>(bottom) * dy);
  }

  // Red or blue in pixel coordinates: xs, ys are x and y shifted so that their
  // truncation, with `parity` forced into the lowest bit, is the site's
  // column and row at or before the point. False, out untouched, when the
  // point's same-colour neighbourhood is not all inside the image.
  bool site2(float x, float y, float xs, float ys, int parity, T& out) const {
    // The same answers as truncating first, without converting NaN or huge
    // values to int: a shifted coordinate of -1 or less truncates negative,
    // one of cols or more leaves no room for the next sample.
    if (!(xs > -1.0f) || !(ys > -1.0f)) return false;
    if (!(xs < static_cast<float>(cols)) || !(ys < static_cast<float>(rows))) return false;
    const int c0 = parity ? (static_cast<int>(xs) | 1) : (static_cast<int>(xs) & ~1);
    const int r0 = parity ? (static_cast<int>(ys) | 1) : (static_cast<int>(ys) & ~1);
    if (c0 + 2 >= cols || r0 + 2 >= rows) return false;
    const float fx = (x - static_cast<float>(c0)) / 2.0f;
    const float fy = (y - static_cast<float>(r0)) / 2.0f;
    out = blend4(r0, c0, fx, fy);
    return true;
  }

  // Red at pixel (x, y); the last red column and row are never blended towards.
  T R2(float x, float y) const {
    T out = 0;
    R2(x, y, out);
    return out;
  }
  bool R2(float x, float y, T& out) const { return site2(x, y, x, y, 0, out); }

  // Blue at pixel (x, y); between the image edge and the first blue column
  // (or row) it extrapolates from the first two.
  T B2(float x, float y) const {
    T out = 0;
    B2(x, y, out);
    return out;
  }
  bool B2(float x, float y, T& out) const { return site2(x, y, x - 1.0f, y - 1.0f, 1, out); }

  // Green at pixel (x, y), on the green lattice turned by 45 degrees: at a
  // green sample that sample, at a red or blue one the mean of its four greens.
  T GG2(float x, float y) const {
    T out = 0;
    GG2(x, y, out);
    return out;
  }
  bool GG2(float x, float y, T& out) const {
    const float diff = y - x;
    const float sum = x + y;
    const double v = std::floor(static_cast<double>(diff) / 2.0 - 0.5);
    const double u = std::floor(static_cast<double>(sum) / 2.0 - 0.5);
    // Compared as doubles so that NaN and huge values never reach an int.
    if (!(v < u) || !(u + v >= -1.0)) return false;
    const double cd = u - v;
    const double rd = u + v + 1.0;
    if (!(cd + 1.0 < cols) || !(rd + 2.0 < rows)) return false;
    const int c = static_cast<int>(cd);
    const int r = static_cast<int>(rd);
    const float a = (x - static_cast<float>(c)) / 2.0f;
    const float b = (y - static_cast<float>(r)) / 2.0f;
    const float du = a + b;
    const float dv = b - a;
    const float g = (1.0f - dv) * (static_cast<float>(at(r + 1, c + 1)) * du +
                                   static_cast<float>(at(r, c)) * (1.0f - du)) +
                    dv * (static_cast<float>(at(r + 2, c)) * du +
                          static_cast<float>(at(r + 1, c - 1)) * (1.0f - du));
    out = fromFloat(g);
    return true;
  }

  // Sample of the site (dr, dc) of cell (x, y) in cell coordinates (red 0, 0;
  // green 0, 1 and 1, 0; blue 1, 1). False, and out untouched, when the cell
  // is negative or its samples fall outside.
  bool cell(float x, float y, int dr, int dc, T& out) const {
    if (!(x >= 0.0f) || !(y >= 0.0f)) return false;
    if (!(x < static_cast<float>(cols)) || !(y < static_cast<float>(rows))) return false;
    const int t = static_cast<int>(std::floor(x));
    const int u = static_cast<int>(std::floor(y));
    if (2 * u + 2 + dr >= rows || 2 * t + 2 + dc >= cols) return false;
    out = blend4(2 * u + dr, 2 * t + dc, x - static_cast<float>(t), y - static_cast<float>(u));
    return true;
  }

  // Blue of cell (x, y), 0 where there is none.
  T B(float x, float y) const {
    T out = 0;
    cell(x, y, 1, 1, out);
    return out;
  }
};

// A map of points: point (row r, column c) lies step * r bytes plus c points
// after data.
template <typename T>
struct MAPData {
  const T* data = nullptr;
  int cols = 0;
  int rows = 0;
  int step = 0;

  const T& at(int row, int col) const {
    return reinterpret_cast<const T*>(reinterpret_cast<const std::uint8_t*>(data) +
                                      static_cast<std::ptrdiff_t>(step) * row)[col];
  }
};

}  // namespace raw
}  // namespace vlq
