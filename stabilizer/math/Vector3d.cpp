/*
 * Provides the vector arithmetic under the matrix and rotation code. The static operations
 * evaluate every component as an argument before set() stores them, which is what lets the result
 * overwrite an operand.
 */
#include "math/Vector3d.h"

#include <cmath>

namespace vlq {

void Vector3d::setComponent(int i, double v) {
  if (i == 0) {
    x = v;
  } else if (i == 1) {
    y = v;
  } else {
    z = v;
  }
}

void Vector3d::scale(double s) {
  x *= s;
  y *= s;
  z *= s;
}

void Vector3d::normalize() {
  double len = length();
  if (len != 0.0) {
    x /= len;
    y /= len;
    z /= len;
  }
}

double Vector3d::length() const { return std::sqrt(x * x + y * y + z * z); }

double Vector3d::dot(const Vector3d* a, const Vector3d* b) {
  return a->x * b->x + a->y * b->y + a->z * b->z;
}

void Vector3d::add(const Vector3d* a, const Vector3d* b, Vector3d* out) {
  out->set(a->x + b->x, a->y + b->y, a->z + b->z);
}

void Vector3d::sub(const Vector3d* a, const Vector3d* b, Vector3d* out) {
  out->set(a->x - b->x, a->y - b->y, a->z - b->z);
}

void Vector3d::cross(const Vector3d* a, const Vector3d* b, Vector3d* out) {
  out->set(a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x);
}

int Vector3d::largestAbsComponent(const Vector3d* v) {
  double ax = std::fabs(v->x);
  double ay = std::fabs(v->y);
  double az = std::fabs(v->z);
  // Strict comparisons send ties to the later index: (2, 2, 1) gives 1 and (1, 1, 1) gives 2.
  if (ax > ay) {
    return ax > az ? 0 : 2;
  }
  return ay > az ? 1 : 2;
}

void Vector3d::ortho(const Vector3d* v, Vector3d* out) {
  // The unit axis after next: x -> z, y -> x, z -> y.
  int k = (largestAbsComponent(v) + 2) % 3;
  // The chosen axis is never the dominant one, so the cross product cannot vanish for a non-zero
  // v: (0, 0, 5) takes the y axis and gives (-5, 0, 0), then (-1, 0, 0).
  Vector3d axis;
  axis.setComponent(k, 1.0);
  cross(v, &axis, out);
  out->normalize();
}

}  // namespace vlq
