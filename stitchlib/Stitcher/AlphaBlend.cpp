/*
 * Sums weighted lens images one row at a time, through a float buffer that is cleared, takes each
 * image's share and only then becomes bytes; nothing divides by the total weight, so weights
 * summing below one darken a pixel.
 */
#include "Stitcher/AlphaBlend.h"

#include "llog.h"

namespace vlq {

cv::Mat alphaBlend(std::vector<cv::Mat>& images, std::vector<cv::Mat>& alphas) {
  if (images.empty() || images.size() != alphas.size()) {
    LLOG(ERROR) << "alpha blend: " << images.size() << " images and " << alphas.size()
                << " weights";
    return cv::Mat();
  }
  const cv::Size size = images[0].size();
  for (size_t i = 0; i < images.size(); ++i) {
    // The row loops read through raw typed pointers, so a wrong type or size has to be caught
    // here.
    if (images[i].type() != CV_8UC3 || alphas[i].type() != CV_32FC1 ||
        images[i].size() != size || alphas[i].size() != size) {
      LLOG(ERROR) << "alpha blend: image or weights of lens " << i
                  << " differ in size or type from lens 0's";
      return cv::Mat();
    }
  }
  cv::Mat out(size, CV_8UC3);
  std::vector<float> sum(static_cast<size_t>(size.width) * 3);
  for (int r = 0; r < size.height; ++r) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (size_t i = 0; i < images.size(); ++i) {
      const uchar* px = images[i].ptr<uchar>(r);
      const float* w = alphas[i].ptr<float>(r);
      for (int c = 0; c < size.width; ++c) {
        for (int k = 0; k < 3; ++k) sum[3 * c + k] += px[3 * c + k] * w[c];
      }
    }
    uchar* o = out.ptr<uchar>(r);
    for (size_t j = 0; j < sum.size(); ++j) {
      const float s = sum[j];
      // Fractions are cut once, after the whole sum: 99.6 + 99.6 gives 199, not 198.
      o[j] = s <= 0.0f ? 0 : s >= 255.0f ? 255 : static_cast<uchar>(s);
    }
  }
  return out;
}

}  // namespace vlq
