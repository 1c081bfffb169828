#pragma once
// The calibration's intrinsic record of one lens. Plain fields only here; the
// record's constructors and text form belong with the calibration.

#include <cstdint>

template <typename T>
struct tagFisheyeIntrincParams {
  T cx = 0;      // image-circle centre, pixels
  T cy = 0;
  T radius = 0;  // image-circle radius, pixels
  T fov = 0;     // full field of view, degrees
  T coeffs[5] = {0, 0, 0, 0, 0};  // lens polynomial c0..c4 (angle in degrees)
  int32_t lensType = 0;
  int32_t version = 0;
};
