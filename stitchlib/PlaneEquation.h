#pragma once
// Plane arithmetic of the pyramid projections, in single precision. A plane is
// four floats (A, B, C, D): A x + B y + C z + D = 0; points are float[3].

namespace vlq {

class PlaneEquation {
 public:
  PlaneEquation() {}
  ~PlaneEquation() {}

  // The plane through a, b, c: (A, B, C) = (b - a) x (c - a), D = -(A, B, C) . a.
  static void getEquation(const float* a, const float* b, const float* c, float* plane);
  // A x + B y + C z + D: zero on the plane, its sign tells the side.
  static float getValue(float x, float y, float z, const float* plane);
  // The missing coordinate of the point of the plane with the other two.
  static void getX(float& x, float y, float z, const float* plane);
  static void getY(float x, float& y, float z, const float* plane);
  static void getZ(float x, float y, float& z, const float* plane);
  // Scales (x, y, z) onto the plane: where the ray from the origin along it
  // meets the plane.
  static void getXYZFromVector(float& x, float& y, float& z, const float* plane);
};

}  // namespace vlq
