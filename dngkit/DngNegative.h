#pragma once
// What a DNG holds that a raw stitch needs: the raw image's samples (the
// stage-1 image, a one-plane CFA mosaic) and the tags that say how to read
// them and how to colour them. A panorama is written by giving a negative read
// from an input a new stage-1 image.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vlq {
namespace dng {

// A tag copied as it was read: numbers of any numeric TIFF type, or text.
struct TagValue {
  uint16_t tag = 0;
  uint16_t type = 0;  // TIFF data type as read
  std::vector<double> numbers;
  std::string text;   // ASCII tags
};

// DNG's CFA colour numbers.
enum CfaColour : uint8_t { kRed = 0, kGreen = 1, kBlue = 2 };

struct Negative {
  // From IFD 0.
  std::array<uint8_t, 4> dngVersion{};
  std::array<uint8_t, 4> dngBackwardVersion{};
  std::string make;
  std::string model;
  std::string uniqueCameraModel;
  uint16_t orientation = 1;
  std::vector<double> colorMatrix1;  // colours x 3, row by row
  uint16_t calibrationIlluminant1 = 0;
  std::vector<double> asShotNeutral;
  std::vector<TagValue> colourTags;  // the other colour tags present, written back as read
  std::string xmp;                   // tag 700, bytes as read

  // From the raw IFD (NewSubFileType 0, in IFD 0 or a SubIFD).
  bool rawInSubIfd = false;
  int width = 0;
  int height = 0;
  int samplesPerPixel = 0;
  int bitsPerSample = 0;
  int photometric = 0;
  int compression = 0;
  int cfaRows = 0;
  int cfaCols = 0;
  std::array<uint8_t, 4> cfaPattern{};  // row by row when 2 x 2
  std::array<uint16_t, 2> blackLevelRepeat{{1, 1}};
  std::vector<double> blackLevel{0.0};
  uint32_t whiteLevel = 0;
  cv::Rect activeArea;  // x, y, width, height
  cv::Point2d defaultCropOrigin;
  cv::Size2d defaultCropSize;

  // The raw image's samples: height x width, CV_16UC1.
  cv::Mat stage1;

  // "RGGB", "BGGR", "GRBG", "GBRG" for a 2 x 2 pattern of those colours,
  // otherwise empty.
  std::string cfaName() const;

  // A new raw image for the written file: the stage-1 image, the active area
  // and the default crop become the whole of `mosaic` (crop origin 0, 0).
  void setStage1Image(const cv::Mat& mosaic);
};

}  // namespace dng
}  // namespace vlq
