/*
 * Gives names to the 16-bit numbers that the writer hands to the tag helpers as a tag and a type.
 * A number used for writing goes into the file as it stands, so changing it puts the data under a
 * tag where readers don't look for it. The tag list runs in ascending order, which makes a doubled
 * number easy to spot.
 */
#pragma once
// Tag numbers of the TIFF and DNG tags the layer reads and writes.
#include <cstdint>

namespace vlq {
namespace dng {

constexpr uint16_t kNewSubFileType = 254;
constexpr uint16_t kMake = 271;
constexpr uint16_t kModel = 272;
constexpr uint16_t kOrientation = 274;
constexpr uint16_t kSubIfds = 330;
constexpr uint16_t kXmp = 700;
constexpr uint16_t kCfaRepeatPatternDim = 33421;
constexpr uint16_t kCfaPattern = 33422;
constexpr uint16_t kDngVersion = 50706;
constexpr uint16_t kDngBackwardVersion = 50707;
constexpr uint16_t kUniqueCameraModel = 50708;
constexpr uint16_t kBlackLevelRepeatDim = 50713;
constexpr uint16_t kBlackLevel = 50714;
constexpr uint16_t kWhiteLevel = 50717;
constexpr uint16_t kDefaultCropOrigin = 50719;
constexpr uint16_t kDefaultCropSize = 50720;
constexpr uint16_t kColorMatrix1 = 50721;
constexpr uint16_t kColorMatrix2 = 50722;
constexpr uint16_t kCameraCalibration1 = 50723;
constexpr uint16_t kCameraCalibration2 = 50724;
constexpr uint16_t kReductionMatrix1 = 50725;
constexpr uint16_t kReductionMatrix2 = 50726;
constexpr uint16_t kAnalogBalance = 50727;
constexpr uint16_t kAsShotNeutral = 50728;
constexpr uint16_t kAsShotWhiteXY = 50729;
constexpr uint16_t kBaselineExposure = 50730;
constexpr uint16_t kBaselineNoise = 50731;
constexpr uint16_t kBaselineSharpness = 50732;
constexpr uint16_t kLinearResponseLimit = 50734;
constexpr uint16_t kCalibrationIlluminant1 = 50778;
constexpr uint16_t kCalibrationIlluminant2 = 50779;
constexpr uint16_t kActiveArea = 50829;
constexpr uint16_t kForwardMatrix1 = 50964;
constexpr uint16_t kForwardMatrix2 = 50965;

// TIFF data types as written.
constexpr uint16_t kTypeShort = 3;
// The type passed to tiff::write decides the storage only for a tag libtiff doesn't know; for a
// known tag libtiff's own type is used.
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeRational = 5;
// Signed, because colour matrix entries can be negative.
constexpr uint16_t kTypeSRational = 10;

}  // namespace dng
}  // namespace vlq
