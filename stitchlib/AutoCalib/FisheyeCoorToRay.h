#pragma once
// A fisheye pixel as a unit viewing ray in the rig frame, generic over double
// and ceres::Jet so that one text gives the bundle adjustment's residuals and
// their Jacobians. The lens polynomial P(t) (t in degrees) is inverted in
// closed form; only P's ratio to its rim value P(fov/2) matters.

#include <ceres/jet.h>
#include <ceres/rotation.h>

#include "AutoCalib/CeresRootSolvers.h"

namespace ceres {

// P(x) = c0 + c1 x + c2 x^2 + c3 x^3 + c4 x^4.
template <typename T>
inline T fov2Radius(const T& x, const T* c) {
  return vlq::poly::lensPolynomial(x, c);
}

// The angle in degrees at which P equals r, searched in [0, fov/2] by the
// solver of the highest non-zero coefficient (a NaN coefficient counts as
// zero). The quadratic and the single-real-root cubic ignore the bracket, the
// linear case has none. NaN when no root fits.
template <typename T>
inline T radius2Fov(const T& r, const T* c, const T& fov) {
  const T k[5] = {c[0] - r, c[1], c[2], c[3], c[4]};
  const T lo(0.0);
  const T hi = fov * 0.5;
  if (abs(c[4]) > 0.0) return solveQuarticEquation(k, lo, hi);
  if (abs(c[3]) > 0.0) return solveCubicEquation(k, lo, hi);
  if (abs(c[2]) > 0.0) return solveSquareEquation(k, lo, hi);
  return -k[0] / c[1];
}

// pixel (x, y), coeffs c0..c4, intrinsics (cx, cy, radius) in pixels,
// axisAngle the lens-to-rig rotation vector, fov the full field of view in
// degrees. Writes the unit ray; NaN where no angle matches the pixel (beyond
// the image circle, or below P(0) near the centre).
template <typename T>
inline void FisheyeCoorToRay(const T* pixel, const T* coeffs, const T* intrinsics,
                             const T* axisAngle, T* ray, const T& fov) {
  const T dx = pixel[0] - intrinsics[0];
  const T dy = pixel[1] - intrinsics[1];
  const T h2 = dx * dx + dy * dy;
  // The centre itself has no bearing: it looks along the optical axis. Its
  // direction is constant, so only the rotation moves it. (A NaN pixel goes
  // on to a NaN ray.)
  T dir[3] = {T(0.0), T(0.0), T(1.0)};
  if (!(h2 == 0.0)) {
    const T h = sqrt(h2);
    const T half = fov * 0.5;
    const T pmax = fov2Radius(half, coeffs);
    const T r = (pmax / intrinsics[2]) * h;
    const T theta = radius2Fov(r, coeffs, fov);
    const T phi = theta * 3.141592653589793 / 180.0;
    const T s = sin(phi);
    const T c = cos(phi);
    dir[0] = dx * s / h;
    dir[1] = dy * s / h;
    dir[2] = c;
  }
  AngleAxisRotatePoint(axisAngle, dir, ray);
}

}  // namespace ceres
