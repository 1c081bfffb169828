/*
 * Maps between fisheye pixels and viewing rays through a lens polynomial in degrees. The
 * constructors normalise the polynomial so that its value at half the field of view falls on the
 * given radius. projection then evaluates it and toRay inverts it through vlq::radius2Fov, both
 * relying on that same scale pair.
 */
#include "AutoCalib/FisheyeCamera.h"

#include <cmath>
#include <vector>

#include "AutoCalib/LensInversion.h"
#include "AutoCalib/PolynomialRoots.h"
#include "Lens.h"

template <typename T>
FisheyeCamera<T>::FisheyeCamera(int lensType, int version, T radius, T cx, T cy)
    : lensType(lensType), version(version), cx(cx), cy(cy) {
  fov = static_cast<T>(vlq::Lens::getFov(lensType));
  std::vector<double> row;
  vlq::Lens::getCoeff(row, lensType);
  // Five entries are read without a check, so getCoeff has to fill at least that many.
  for (int i = 0; i < 5; ++i) coeffs[i] = static_cast<T>(row[i]);
  const double rim = vlq::Lens::fov2Radius(fov / T(2), lensType);
  // With a rim value of 2 and a radius of 1000 pixels, scale is 500 and invScale 0.002.
  scale = static_cast<T>(radius / rim);
  invScale = static_cast<T>(rim / radius);
}

template <typename T>
FisheyeCamera<T>::FisheyeCamera(const tagFisheyeIntrincParams<T>& params)
    : FisheyeCamera(params.lensType, params.version, params.radius, params.cx, params.cy) {}

template <typename T>
FisheyeCamera<T>::FisheyeCamera(int lensType, int version, T radius, const cv::Point_<T>& center)
    : FisheyeCamera(lensType, version, radius, center.x, center.y) {}

template <typename T>
FisheyeCamera<T>::FisheyeCamera(int lensType, int version, T radius, const cv::Point_<T>& center,
                                const T* coeffs, T fov)
    : lensType(lensType), version(version), cx(center.x), cy(center.y), fov(fov) {
  for (int i = 0; i < 5; ++i) this->coeffs[i] = coeffs[i];
  const T rim = vlq::poly::lensPolynomial(fov / T(2), this->coeffs);
  scale = radius / rim;
  invScale = rim / radius;
}

template <typename T>
FisheyeCamera<T>::FisheyeCamera() : cx(0), cy(0) {}

template <typename T>
int FisheyeCamera<T>::toRay(const cv::Point_<T>& pixel, const cv::Mat_<T>& R,
                            const cv::Mat_<T>& t, cv::Point3_<T>& ray) const {
  // OpenCV would quietly skip an empty summand.
  CV_Assert(!R.empty() && !t.empty());
  return CameraSlots<FisheyeCamera<T>, T>::toRay(pixel, R, t, ray);
}

template <typename T>
int FisheyeCamera<T>::toRay(const cv::Point_<T>& pixel, cv::Point3_<T>& ray) const {
  const T dx = pixel.x - cx;
  const T dy = pixel.y - cy;
  const T rho = std::sqrt(dx * dx + dy * dy);
  if (rho == T(0)) {
    // The centre has no bearing: it looks along the axis.
    ray = cv::Point3_<T>(T(0), T(0), T(1));
    return 0;
  }
  const T degrees = vlq::radius2Fov(rho * invScale, coeffs, fov);
  const T theta = degrees * static_cast<T>(M_PI / 180.0);
  const T s = std::sin(theta);
  // dx / rho and dy / rho are the cosine and sine of the bearing, so the ray has length 1 without
  // a normalising step.
  ray = cv::Point3_<T>(dx * s / rho, dy * s / rho, std::cos(theta));
  return 0;
}

template <typename T>
void FisheyeCamera<T>::projection(const cv::Point3_<T>& point, cv::Point_<T>& pixel) const {
  const T x = point.x, y = point.y, z = point.z;
  if (x * x + y * y + z * z < T(1.1920929e-7)) {
    pixel = this->outside();
    return;
  }
  const T rho = std::sqrt(x * x + y * y);
  const T theta = std::atan2(rho, z) * static_cast<T>(180.0 / M_PI);
  if (!(theta < fov / T(2))) {  // a NaN angle is outside too
    pixel = this->outside();
    return;
  }
  // Avoids 0 / 0 in the bearing below. A point straight behind the lens also has rho 0, but its
  // angle of 180 degrees has already been turned away for any fov up to 360.
  if (rho == T(0)) {  // on the axis
    pixel = cv::Point_<T>(cx, cy);
    return;
  }
  const T r = vlq::poly::lensPolynomial(theta, coeffs) * scale;
  pixel = cv::Point_<T>(cx + x * r / rho, cy + y * r / rho);
}

template class FisheyeCamera<float>;
template class FisheyeCamera<double>;
