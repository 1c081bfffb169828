#pragma once
// The per-cell arithmetic of the raw (Bayer) final blend: where each site of a
// 2 x 2 cell samples the maps, how rows are split over the blend threads, and
// how a site's weighted sum becomes a sample.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vlq::raw::cells {

// The final blend always runs on this many threads.
constexpr int kBands = 8;

// Rows per thread: even, so no cell is split between two threads.
inline int bandHeight(int rows) { return 2 * (((rows + 1) / 2 + kBands - 1) / kBands); }

// Rows [begin, end) of band k; empty (begin == end) when k has no rows.
inline void bandRows(int k, int rows, int& begin, int& end) {
  const int b = bandHeight(rows);
  begin = std::min(k * b, rows);
  end = std::min((k + 1) * b, rows);
}

// Map coordinate of panorama column or row `index` at scale s. The cell's
// second column (row) is s past its first, not (index + 1) * s: the four
// sites of cell (r, c) lie at (at(c), at(r)), (at(c + 1), at(r)),
// (at(c), at(r + 1)) and (at(c + 1), at(r + 1)).
inline float siteCoordinate(int index, float s) {
  const int first = index & ~1;
  const float x0 = static_cast<float>(first) * s;
  return (index & 1) ? s + x0 : x0;
}

// The sample of a site from its weighted sum: the nearest integer to
// sum / weight, halves away from zero, held to [0, 65535]; 0 without weight.
inline std::uint16_t sample(float sum, float weight) {
  if (!(weight > 0.0f)) return 0;
  const float mean = std::round(sum / weight);
  if (!(mean > 0.0f)) return 0;
  return mean >= 65535.0f ? 65535 : static_cast<std::uint16_t>(mean);
}

}  // namespace vlq::raw::cells
