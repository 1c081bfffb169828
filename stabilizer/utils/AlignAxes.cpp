/*
 * Permutes and sign-flips one accelerometer and one gyro sample according to the sensor type. For
 * types 0, 14, 2 and 3 the accelerometer mapping is the exact negative of the gyro mapping; for
 * the others both mappings are the same.
 */
#include "utils/AlignAxes.h"

namespace vlq {
namespace utils {

void AlignAxes(Vector3d acc, Vector3d gyro, Vector3d* accOut, Vector3d* gyroOut,
               Stabilizer::GYROTYPE type) {
  const double ax = acc.x, ay = acc.y, az = acc.z;
  const double gx = gyro.x, gy = gyro.y, gz = gyro.z;
  switch (static_cast<int32_t>(type)) {
    case 0:
    case 14:
      gyroOut->set(gy, gz, gx);
      accOut->set(-ay, -az, -ax);
      break;
    case 1:
    case 15:
      gyroOut->set(-gz, gx, -gy);
      accOut->set(-az, ax, -ay);
      break;
    case 2:
      gyroOut->set(gz, -gx, -gy);
      accOut->set(-az, ax, ay);
      break;
    case 3:
      gyroOut->set(-gx, -gy, gz);
      accOut->set(ax, ay, -az);
      break;
    default:
      gyroOut->set(gx, gy, gz);
      accOut->set(ax, ay, az);
      break;
  }
}

}  // namespace utils
}  // namespace vlq
