#pragma once
// The ideal equidistant fisheye: the distance from the centre is proportional
// to the angle from the axis (radians), out to half the field of view. The
// calibration's unfolded views are such images.

#include "AutoCalib/Camera.h"

template <typename T>
class EquidistFisheyeCamera : public CameraSlots<EquidistFisheyeCamera<T>, T> {
 public:
  using CameraSlots<EquidistFisheyeCamera<T>, T>::toRay;
  using CameraSlots<EquidistFisheyeCamera<T>, T>::projection;

  EquidistFisheyeCamera(T cx, T cy, T pixelsPerRadian, T fov);
  // A square view of side round(pixelsPerRadian * fov), centred at side / 2.
  EquidistFisheyeCamera(T pixelsPerRadian, T fov);
  EquidistFisheyeCamera(const cv::Point_<T>& center, T pixelsPerRadian, T fov);

  // -1 and the zero ray when the pixel is more than fov/2 off the axis; the
  // rim itself is inside.
  int toRay(const cv::Point_<T>& pixel, cv::Point3_<T>& ray) const override;
  // (-1, -1) at or beyond fov/2 off the axis, and for the zero vector.
  void projection(const cv::Point3_<T>& point, cv::Point_<T>& pixel) const override;

  T cx, cy;            // the optical axis, pixels
  T pixelsPerRadian;
  T fov;               // full field of view, radians
};

extern template class EquidistFisheyeCamera<float>;
extern template class EquidistFisheyeCamera<double>;
