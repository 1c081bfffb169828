#pragma once
// Lens types of the camera family: field of view and the radial distortion
// polynomial P(t) = c0 + c1 t + c2 t^2 + c3 t^3 + c4 t^4 (t = angle from the
// optical axis in degrees). A ray at angle t lands at radius * P(t) / P(fov/2)
// from the circle centre. Lens types are matched on their low byte (257 is
// type 1); anything outside 1..13 gets the default row and 236 degrees.

#include <vector>

namespace vlq {

class Lens {
 public:
  enum LENSTYPE : int {
    LENSTYPE_DEFAULT = 0,
    LENSTYPE_1 = 1,
    LENSTYPE_2 = 2,
    LENSTYPE_3 = 3,
    LENSTYPE_4 = 4,
    LENSTYPE_5 = 5,
    LENSTYPE_6 = 6,
    LENSTYPE_7 = 7,
    LENSTYPE_8 = 8,
    LENSTYPE_9 = 9,
    LENSTYPE_10 = 10,
    LENSTYPE_11 = 11,
    LENSTYPE_12 = 12,
    LENSTYPE_13 = 13,
  };

  // Lens arrangement of the camera; carried through the offset string for
  // the calibration, which gives the values their meaning.
  enum LENSVER : int {
    LENSVER_0 = 0,
    LENSVER_1 = 1,
  };

  // Field of view in degrees (double, as tabled: type 10 is 200.3).
  static double getFov(int lensType);
  // Empties coeffs and fills c0..c4 of the lens type's row.
  static void getCoeff(std::vector<double>& coeffs, int lensType);
  // P(angle) in double precision.
  static double fov2Radius(double angle, int lensType);
  // The angle in [0, fov/2] at which P equals radius (closed-form quartic
  // root), or -1 when there is none.
  static double radius2Fov(float radius, int lensType);

  // The coefficient row (5 doubles) of a lens type.
  static const double* coeffRow(int lensType);
};

// P(angle) evaluated entirely in T with the coefficients rounded to T, in the
// order ((c0 + c1 t) + c2 t^2) + c3 t^3 + c4 t^4, t^2 = t*t, t^3 = t^2*t,
// t^4 = t^3*t. The maps use it in single precision.
template <typename T>
inline T fov2Radius(T angle, int lensType) {
  const double* c = Lens::coeffRow(lensType);
  const T t = angle;
  const T t2 = t * t;
  const T t3 = t2 * t;
  const T t4 = t3 * t;
  T p = static_cast<T>(c[0]) + static_cast<T>(c[1]) * t;
  p = p + static_cast<T>(c[2]) * t2;
  p = p + static_cast<T>(c[3]) * t3;
  p = p + static_cast<T>(c[4]) * t4;
  return p;
}

}  // namespace vlq
