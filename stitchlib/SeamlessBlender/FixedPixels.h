#pragma once
// What the weighted blend of a video keeps from frame to frame: for every
// output pixel outside the seam bands, the fisheye point and the two weights
// of each lens it takes. Those depend on init and the rotation only, never on
// the flow, so frames after the first sample the fisheyes at stored points
// instead of sampling weights and maps again. Band pixels, listed as spans
// of each row, keep their lenses' weights: only their maps move.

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
  // A band pixel's lens: its weights and whether its two final maps agree on
  // all four map pixels of the pixel's tap (then the right side's colour is
  // the left side's).
  struct BandEntry {
    float left, right;
    uint8_t lens;
    bool agree;
  };
  // Where a band pixel samples the maps (kept when a rotation moves it):
  // columns x0, x1 and rows y0, y1 with the weights a of x0 and b of y0.
  struct BandPoint {
    int x0, x1, y0, y1;
    float a, b;
  };
  // Flag of a band pixel's count: blended after the seams, from its maps.
  static constexpr uint8_t kBand = 0x80;

  int width = 0, height = 0;
  // Rows per chunk and columns per tile of the blend's walk: chunk k holds
  // rows [k * chunkRows, ...), walked tile by tile, row by row.
  int chunkRows = 0, tileColumns = 0;
  // The rotation the points were worked out for (rotated false: none).
  bool rotated = false;
  float rotation[9] = {};
  // Per pixel, row-major: its number of entries, with kBand for a band
  // pixel.
  std::vector<uint8_t> counts;
  // Per chunk, in the order of the walk: the entries and their lens, and
  // the band pixels' entries.
  std::vector<std::vector<Entry>> entries;
  std::vector<std::vector<uint8_t>> lenses;
  std::vector<std::vector<BandEntry>> bandEntries;
  // With a rotation, per chunk, the band pixels' points in walk order.
  std::vector<std::vector<BandPoint>> bandPoints;
  // Per row, the [begin, end) column spans of band pixels.
  std::vector<std::vector<std::pair<int, int>>> bandSpans;

  size_t bytes() const {
    size_t total = counts.capacity();
    for (const auto& e : entries) total += e.capacity() * sizeof(Entry);
    for (const auto& l : lenses) total += l.capacity();
    for (const auto& b : bandEntries) total += b.capacity() * sizeof(BandEntry);
    for (const auto& b : bandPoints) total += b.capacity() * sizeof(BandPoint);
    for (const auto& s : bandSpans) total += s.capacity() * sizeof(s[0]);
    return total;
  }
};

}  // namespace vlq
