/*
 * Converts between pixels of a longitude-latitude image and unit directions by scaling angles with
 * scale and its stored reciprocal, so both fields must be changed together.
 */
#include "AutoCalib/EquirectCamera.h"

#include <cmath>

template <typename T>
EquirectCamera<T>::EquirectCamera(T scale) : scale(scale), invScale(T(1) / scale) {}

template <typename T>
EquirectCamera<T>::EquirectCamera() = default;

template <typename T>
int EquirectCamera<T>::toRay(const cv::Point_<T>& pixel, cv::Point3_<T>& ray) const {
  const T phi = pixel.x * invScale;
  const T theta = pixel.y * invScale;
  const T s = std::sin(theta);
  ray = cv::Point3_<T>(std::cos(phi) * s, std::sin(phi) * s, std::cos(theta));
  return 0;
}

template <typename T>
void EquirectCamera<T>::projection(const cv::Point3_<T>& point, cv::Point_<T>& pixel) const {
  const T twoPi = static_cast<T>(2.0 * M_PI);
  T theta = std::atan2(std::sqrt(point.x * point.x + point.y * point.y), point.z);
  T phi = std::atan2(point.y, point.x);
  if (theta < T(0)) theta += twoPi;
  // atan2 gives negative longitudes for half the circle; adding a turn moves -pi/2 to 3 pi/2,
  // inside the image.
  if (phi < T(0)) phi += twoPi;
  pixel = cv::Point_<T>(phi * scale, theta * scale);
}

template class EquirectCamera<float>;
template class EquirectCamera<double>;
