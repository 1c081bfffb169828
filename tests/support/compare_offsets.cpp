// compare_offsets <offset> <offset>
//
// Per lens of two offset strings: the angle between their rotations
// (degrees) and the largest of the centre and radius differences (px), one
// line per lens. For measuring calibrations by hand against the rig they were
// rendered from.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "RigFixture.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: compare_offsets <offset> <offset>\n");
    return 1;
  }
  const auto differences = halvo_test::compareOffsets(argv[1], argv[2]);
  if (differences.empty()) return 1;
  for (size_t i = 0; i < differences.size(); ++i) {
    const auto& d = differences[i];
    const double pixels =
        std::max({std::abs(d.centre.x), std::abs(d.centre.y), std::abs(d.radius)});
    std::printf("%zu %.3f %.2f\n", i, d.degrees(), pixels);
  }
  return 0;
}
