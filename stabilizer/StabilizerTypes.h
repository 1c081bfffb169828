#pragma once

#include <cstdint>

#include "math/Vector3d.h"

namespace vlq {
namespace Stabilizer {

// Sensor-to-camera axis convention (see AlignAxes). 0 and 14, 1 and 15, 2 and
// 3 remap the axes; any other value keeps them. The parameter file defaults
// to 3, which is also what still levelling uses.
enum GYROTYPE : int32_t {
  GYROTYPE_0 = 0,
  GYROTYPE_1 = 1,
  GYROTYPE_2 = 2,
  GYROTYPE_3 = 3,
  GYROTYPE_0_ALT = 14,
  GYROTYPE_1_ALT = 15,
};

// Orientation filter. The parameter file yields only MAHONY and EKF.
enum FILTERTYPE : int32_t {
  FILTER_MAHONY = 0,
  FILTER_COMPLEMENTARY = 1,
  FILTER_MADGWICK = 2,
  FILTER_NONE = 3,
  FILTER_EKF = 4,
};

// One sensor sample as the filters take it.
struct GyroData {
  Vector3d acc;             // accelerometer, any unit (only the direction is used)
  Vector3d gyro;            // rad/s
  double timestamp = 0.0;   // seconds
};

}  // namespace Stabilizer
}  // namespace vlq
