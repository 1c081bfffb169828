/*
 * Converts between pixels and unit rays by one rule: distance from the centre = angle *
 * pixelsPerRadian. toRay and projection are its two directions and must change together. The forms
 * taking R and t come from CameraSlots, which calls these two.
 */
#include "AutoCalib/EquidistFisheyeCamera.h"

#include <cmath>

template <typename T>
EquidistFisheyeCamera<T>::EquidistFisheyeCamera(T cx, T cy, T pixelsPerRadian, T fov)
    : cx(cx), cy(cy), pixelsPerRadian(pixelsPerRadian), fov(fov) {}

template <typename T>
EquidistFisheyeCamera<T>::EquidistFisheyeCamera(T pixelsPerRadian, T fov)
    : pixelsPerRadian(pixelsPerRadian), fov(fov) {
  // With 300 pixels per radian and fov pi, 942.48 rounds to side 942 and the centre is (471, 471).
  const T side = std::round(pixelsPerRadian * fov);
  cx = side / T(2);
  cy = side / T(2);
}

template <typename T>
EquidistFisheyeCamera<T>::EquidistFisheyeCamera(const cv::Point_<T>& center, T pixelsPerRadian,
                                                T fov)
    : cx(center.x), cy(center.y), pixelsPerRadian(pixelsPerRadian), fov(fov) {}

template <typename T>
int EquidistFisheyeCamera<T>::toRay(const cv::Point_<T>& pixel, cv::Point3_<T>& ray) const {
  const T dx = pixel.x - cx;
  const T dy = pixel.y - cy;
  const T rho = std::sqrt(dx * dx + dy * dy);
  const T theta = rho / pixelsPerRadian;
  if (theta > fov / T(2)) {
    ray = cv::Point3_<T>(T(0), T(0), T(0));
    return -1;
  }
  if (rho == T(0)) {  // the centre looks along the axis
    ray = cv::Point3_<T>(T(0), T(0), T(1));
    return 0;
  }
  // Scaling (dx, dy) by sin(theta) / rho gives the ray length 1.
  const T s = std::sin(theta);
  ray = cv::Point3_<T>(dx * s / rho, dy * s / rho, std::cos(theta));
  return 0;
}

template <typename T>
void EquidistFisheyeCamera<T>::projection(const cv::Point3_<T>& point,
                                          cv::Point_<T>& pixel) const {
  const T x = point.x, y = point.y, z = point.z;
  const T rho = std::sqrt(x * x + y * y);
  const T theta = std::atan2(rho, z);
  if (!(theta < fov / T(2))) {  // a NaN angle is outside too
    pixel = this->outside();
    return;
  }
  // atan2(0, 0) is 0, so the zero vector can pass the angle test and is caught here, before the
  // division by rho.
  if (rho == T(0)) {
    // On the axis: the centre. The zero vector has no direction at all.
    pixel = z > T(0) ? cv::Point_<T>(cx, cy) : this->outside();
    return;
  }
  // Point (1, 0, 1) at 300 pixels per radian has theta = pi/4 and r = 235.6, giving the pixel (cx
  // + 235.6, cy).
  const T r = theta * pixelsPerRadian;
  pixel = cv::Point_<T>(cx + x * r / rho, cy + y * r / rho);
}

template class EquidistFisheyeCamera<float>;
template class EquidistFisheyeCamera<double>;
