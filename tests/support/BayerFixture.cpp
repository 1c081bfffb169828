/*
 * Builds raw photo fixtures from 8-bit BGR pictures. A picture is sampled into a 12-bit mosaic,
 * which either goes into a DNG negative or is stretched to 16 bits for comparison. The TIFF writer
 * stands apart and produces a file with three samples per pixel, the case that has no mosaic.
 */
#include "BayerFixture.h"

#include <tiffio.h>

#include <vector>

namespace halvo_test {

cv::Mat bayer12(const cv::Mat& bgr) {
  CV_Assert(bgr.type() == CV_8UC3);
  cv::Mat mosaic(bgr.size(), CV_16UC1);
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < bgr.cols; ++x) {
      // RGGB: red on even rows and columns, blue on odd ones, green between.
      const int channel = (y % 2 == 0) ? (x % 2 == 0 ? 2 : 1) : (x % 2 == 0 ? 1 : 0);
      // Pixels are stored as BGR, so channel 2 is red and channel 0 is blue.
      const int v = bgr.at<cv::Vec3b>(y, x)[channel];
      // Adding 127 before the division rounds to nearest: 128 gives 524287 / 255 = 2056, and 255
      // gives exactly 4095.
      mosaic.at<uint16_t>(y, x) = static_cast<uint16_t>((v * kFixtureWhite + 127) / 255);
    }
  }
  return mosaic;
}

cv::Mat to16Bit(const cv::Mat& mosaic12) {
  cv::Mat out;
  mosaic12.convertTo(out, CV_16U, 65535.0 / kFixtureWhite);
  return out;
}

cv::Mat developReference(const cv::Mat& bgr8) {
  cv::Mat out;
  // The factor is exactly 257, so 128 becomes 32896 and 255 becomes 65535.
  bgr8.convertTo(out, CV_16UC3, 65535.0 / 255.0);
  return out;
}

bool writeLinearRawDng(const std::string& path, int width, int height) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  const uint8_t version[4] = {1, 4, 0, 0};
  std::vector<uint16_t> row(static_cast<size_t>(width) * 3, 1000);
  // The chain stops at the first tag that fails; no rows are written then, but the file is still
  // closed.
  bool ok = TIFFSetField(t, TIFFTAG_DNGVERSION, version) && TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "linear") &&
            TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0) && TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) &&
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) &&
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 34892);  // LinearRaw
  // Compared with 1 because libtiff reports a failed write as -1, which would count as true.
  for (int y = 0; ok && y < height; ++y) ok = TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) == 1;
  TIFFClose(t);
  return ok;
}

vlq::dng::Negative fixtureNegative(const cv::Mat& mosaic, const std::string& uniqueCameraModel) {
  vlq::dng::Negative n;
  n.make = "Halvo";
  n.model = "Halvo Six";
  n.uniqueCameraModel = uniqueCameraModel;
  n.orientation = 1;
  n.colorMatrix1 = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  n.calibrationIlluminant1 = 21;  // D65
  n.asShotNeutral = {1, 1, 1};
  n.cfaRows = 2;
  n.cfaCols = 2;
  n.cfaPattern = {vlq::dng::kRed, vlq::dng::kGreen, vlq::dng::kGreen, vlq::dng::kBlue};
  n.blackLevel = {0};
  n.whiteLevel = kFixtureWhite;
  n.setStage1Image(mosaic);
  return n;
}

}  // namespace halvo_test
