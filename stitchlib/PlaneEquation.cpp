/*
 * Builds planes from three points and solves them for a coordinate or a ray; the divisor must not
 * be zero.
 */
#include "PlaneEquation.h"

namespace vlq {

void PlaneEquation::getEquation(const float* a, const float* b, const float* c, float* plane) {
  const float ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const float ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  // Points (0,0,1), (1,0,1), (0,1,1) give (0, 0, 1, -1), the plane z = 1. Swapping b and c flips
  // every sign.
  plane[0] = ab[1] * ac[2] - ab[2] * ac[1];
  plane[1] = ab[2] * ac[0] - ab[0] * ac[2];
  plane[2] = ab[0] * ac[1] - ab[1] * ac[0];
  plane[3] = -(plane[0] * a[0] + plane[1] * a[1] + plane[2] * a[2]);
}

float PlaneEquation::getValue(float x, float y, float z, const float* plane) {
  return plane[0] * x + plane[1] * y + plane[2] * z + plane[3];
}

void PlaneEquation::getX(float& x, float y, float z, const float* plane) {
  x = -(plane[1] * y + plane[2] * z + plane[3]) / plane[0];
}

void PlaneEquation::getY(float x, float& y, float z, const float* plane) {
  y = -(plane[0] * x + plane[2] * z + plane[3]) / plane[1];
}

void PlaneEquation::getZ(float x, float y, float& z, const float* plane) {
  z = -(plane[0] * x + plane[1] * y + plane[3]) / plane[2];
}

void PlaneEquation::getXYZFromVector(float& x, float& y, float& z, const float* plane) {
  // On z = 1, (0, 0, 2) gives t = 0.5. A negative t means the plane lies behind the ray.
  const float t = -plane[3] / (plane[0] * x + plane[1] * y + plane[2] * z);
  x *= t;
  y *= t;
  z *= t;
}

}  // namespace vlq
