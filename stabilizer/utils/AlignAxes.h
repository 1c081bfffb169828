#pragma once

#include "StabilizerTypes.h"
#include "math/Vector3d.h"

namespace vlq {
namespace utils {

// Remaps raw sensor axes into the filters' frame by axis convention. The two
// sensors do not share one sign pattern per type.
void AlignAxes(Vector3d acc, Vector3d gyro, Vector3d* accOut, Vector3d* gyroOut,
               Stabilizer::GYROTYPE type);

}  // namespace utils
}  // namespace vlq
