/*
 * Names a mosaic's colour pattern and swaps in a new raw image together with the fields that
 * describe its layout.
 */
#include "DngNegative.h"

namespace vlq {
namespace dng {

std::string Negative::cfaName() const {
  if (cfaRows != 2 || cfaCols != 2) return "";
  std::string name;
  for (uint8_t c : cfaPattern) {
    // Keeps the index within "RGB"; 0, 1, 1, 2 spells "RGGB".
    if (c > kBlue) return "";
    name += "RGB"[c];
  }
  for (const char* known : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
    if (name == known) return name;
  }
  return "";
}

void Negative::setStage1Image(const cv::Mat& mosaic) {
  // Shares the pixels with `mosaic`; nothing is copied.
  stage1 = mosaic;
  width = mosaic.cols;
  height = mosaic.rows;
  samplesPerPixel = 1;
  bitsPerSample = 16;
  compression = 1;
  activeArea = cv::Rect(0, 0, width, height);
  defaultCropOrigin = cv::Point2d(0, 0);
  defaultCropSize = cv::Size2d(width, height);
}

}  // namespace dng
}  // namespace vlq
