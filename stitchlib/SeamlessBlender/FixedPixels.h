#pragma once
// What the weighted blend of a video keeps from frame to frame: for every
// output pixel outside the seam bands, the fisheye point and the two weights
// of each lens it takes. Those depend on init and the rotation only, never on
// the flow, so frames after the first sample the fisheyes at stored points
// instead of sampling weights and maps again; band pixels are listed as
// spans of each row.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vlq {

struct FixedPixels {
  // A lens's fisheye point (x, y) and its left and right weights as the
  // blend samples them (a side with weight <= 0 adds nothing).
  struct Entry {
    float x, y, left, right;
  };
  // counts value of a band pixel: blended after the seams, from its maps.
  static constexpr uint8_t kBand = 0xFF;

  int width = 0, height = 0;
  // Rows per chunk and columns per tile of the blend's walk: chunk k holds
  // rows [k * chunkRows, ...), walked tile by tile, row by row.
  int chunkRows = 0, tileColumns = 0;
  // The rotation the points were worked out for (rotated false: none).
  bool rotated = false;
  float rotation[9] = {};
  // Per pixel, row-major: its number of entries, or kBand.
  std::vector<uint8_t> counts;
  // Per chunk, in the order of the walk: the entries and their lens.
  std::vector<std::vector<Entry>> entries;
  std::vector<std::vector<uint8_t>> lenses;
  // Per row, the [begin, end) column spans of band pixels.
  std::vector<std::vector<std::pair<int, int>>> bandSpans;

  size_t bytes() const {
    size_t total = counts.capacity();
    for (const auto& e : entries) total += e.capacity() * sizeof(Entry);
    for (const auto& l : lenses) total += l.capacity();
    for (const auto& s : bandSpans) total += s.capacity() * sizeof(s[0]);
    return total;
  }
};

}  // namespace vlq
