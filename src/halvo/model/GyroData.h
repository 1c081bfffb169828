#pragma once

namespace vlq {
namespace halvo {

// One still gyroscope and accelerometer reading, used to level a panorama.
// The default reading is at rest with gravity along +z.
struct GyroData {
  double gx = 0;
  double gy = 0;
  double gz = 0;
  double ax = 0;
  double ay = 0;
  double az = 1;
};

}  // namespace halvo
}  // namespace vlq
