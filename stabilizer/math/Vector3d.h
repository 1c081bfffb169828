#pragma once

namespace vlq {

// A 3-vector of doubles. Two-operand operations are static, take the result
// last and read every input before writing it, so the result may alias either
// operand.
class Vector3d {
 public:
  Vector3d() = default;
  Vector3d(double x, double y, double z) : x(x), y(y), z(z) {}

  void set(double nx, double ny, double nz) {
    x = nx;
    y = ny;
    z = nz;
  }
  void set(const Vector3d* other) { *this = *other; }
  void setZero() { set(0.0, 0.0, 0.0); }
  // 0 sets x, 1 sets y, anything else sets z.
  void setComponent(int i, double v);

  void scale(double s);
  // A zero vector stays zero.
  void normalize();
  double length() const;

  static double dot(const Vector3d* a, const Vector3d* b);
  static void add(const Vector3d* a, const Vector3d* b, Vector3d* out);
  static void sub(const Vector3d* a, const Vector3d* b, Vector3d* out);
  static void cross(const Vector3d* a, const Vector3d* b, Vector3d* out);
  // Index of the largest absolute component; ties go to the later index.
  static int largestAbsComponent(const Vector3d* v);
  // A unit vector orthogonal to v (zero when v is zero).
  static void ortho(const Vector3d* v, Vector3d* out);

  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

}  // namespace vlq
