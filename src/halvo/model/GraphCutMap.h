#pragma once
#include <cstdint>

// One graph-cut seam map, kept as an in-memory alpha-map archive. Made by the
// calibration; the job driver frees `data` once stitching is over, the record
// itself is never freed.
struct GraphCutMap {
  uint8_t* data = nullptr;  // allocated with new[]; null when the archive was empty
  int32_t markers[3] = {101, 51, 10};  // fixed values; nothing reads them
  int32_t length = 0;                  // bytes in data; 0 when data is null
};
