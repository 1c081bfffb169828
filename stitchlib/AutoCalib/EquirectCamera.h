#pragma once
// The whole sphere as a longitude-latitude image, s pixels per radian: column
// u is the longitude u/s from +x towards +y, row v the angle v/s from +z
// (row 0 looks along +z). The image is 2 pi s wide and pi s high.

#include "AutoCalib/Camera.h"

template <typename T>
class EquirectCamera : public CameraSlots<EquirectCamera<T>, T> {
 public:
  using CameraSlots<EquirectCamera<T>, T>::toRay;
  using CameraSlots<EquirectCamera<T>, T>::projection;

  explicit EquirectCamera(T scale);
  // Both fields unset.
  EquirectCamera();

  // Any pixel gives a unit ray; always 0.
  int toRay(const cv::Point_<T>& pixel, cv::Point3_<T>& ray) const override;
  // Longitude in [0, 2 pi), polar angle in [0, pi].
  void projection(const cv::Point3_<T>& point, cv::Point_<T>& pixel) const override;

  T scale;     // s, pixels per radian
  T invScale;  // 1 / s
};

extern template class EquirectCamera<float>;
extern template class EquirectCamera<double>;
