// make_fixture_dng <photo> <out.dng> <unique camera model> [<photo> <out.dng> <model>]...
//
// Writes each colour photo as a raw DNG: its 12-bit RGGB mosaic, white 4095,
// identity ColorMatrix1, the given UniqueCameraModel. Exit status 0 on
// success, 1 on bad arguments or a file that cannot be read or written.
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "BayerFixture.h"
#include "DngFile.h"

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 1) % 3 != 0) {
    std::fprintf(stderr, "usage: make_fixture_dng <photo> <out.dng> <model> [...]\n");
    return 1;
  }
  for (int i = 1; i + 2 < argc; i += 3) {
    const cv::Mat photo = cv::imread(argv[i], cv::IMREAD_COLOR);
    if (photo.empty()) {
      std::fprintf(stderr, "make_fixture_dng: cannot read %s\n", argv[i]);
      return 1;
    }
    const vlq::dng::Negative negative = halvo_test::fixtureNegative(halvo_test::bayer12(photo), argv[i + 2]);
    std::string error;
    if (!vlq::dng::writeDng(argv[i + 1], negative, error)) {
      std::fprintf(stderr, "make_fixture_dng: %s: %s\n", argv[i + 1], error.c_str());
      std::remove(argv[i + 1]);
      return 1;
    }
  }
  return 0;
}
