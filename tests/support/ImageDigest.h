#pragma once
// A 64-bit FNV-1a digest of an image's size, type and pixel bytes, for tests
// that pin outputs to the bytes an earlier build produced.

#include <cstdint>
#include <cstdio>
#include <opencv2/core.hpp>
#include <string>

namespace halvo_test {

inline uint64_t imageDigest(const cv::Mat& image, uint64_t h = 1469598103934665603ull) {
  auto mix = [&h](const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  };
  const int header[3] = {image.rows, image.cols, image.type()};
  mix(reinterpret_cast<const unsigned char*>(header), sizeof header);
  const size_t rowBytes = image.cols * image.elemSize();
  for (int r = 0; r < image.rows; ++r) mix(image.ptr<unsigned char>(r), rowBytes);
  return h;
}

inline std::string hexDigest(uint64_t h) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace halvo_test
