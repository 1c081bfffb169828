#pragma once
// A real lens of the rig: the ray's angle from the axis (degrees) maps to the
// image radius through the lens type's degree-4 polynomial P, scaled so that
// half the field of view lands on the image-circle radius.

#include <cstdint>

#include "AutoCalib/Camera.h"
#include "AutoCalib/CameraParams.h"

template <typename T>
class FisheyeCamera : public CameraSlots<FisheyeCamera<T>, T> {
 public:
  using CameraSlots<FisheyeCamera<T>, T>::toRay;
  using CameraSlots<FisheyeCamera<T>, T>::projection;

  // Field of view and polynomial from the lens type (its low byte).
  FisheyeCamera(int lensType, int version, T radius, T cx, T cy);
  // The record's fov and coeffs are not read: the lens type decides them.
  explicit FisheyeCamera(const tagFisheyeIntrincParams<T>& params);
  FisheyeCamera(int lensType, int version, T radius, const cv::Point_<T>& center);
  // Own polynomial and field of view (degrees).
  FisheyeCamera(int lensType, int version, T radius, const cv::Point_<T>& center,
                const T* coeffs, T fov);
  // Centre (0, 0); the rest is set by assignment later.
  FisheyeCamera();

  // R and t are both required here.
  int toRay(const cv::Point_<T>& pixel, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
            cv::Point3_<T>& ray) const override;
  // Always 0; a radius no angle reaches gives a ray of NaN.
  int toRay(const cv::Point_<T>& pixel, cv::Point3_<T>& ray) const override;
  // (-1, -1) for a vector of squared length below 2^-23 or at least fov/2 off
  // the axis; with fov above 180 points behind the lens plane still project.
  void projection(const cv::Point3_<T>& point, cv::Point_<T>& pixel) const override;

  int32_t lensType;
  int32_t version;  // kept, read by no operation
  T cx, cy;
  T fov;            // full field of view, degrees
  T coeffs[5];      // P(a) = c0 + c1 a + ... + c4 a^4, a in degrees
  T scale;          // pixels per unit of P: radius / P(fov/2)
  T invScale;       // P(fov/2) / radius
};

extern template class FisheyeCamera<float>;
extern template class FisheyeCamera<double>;
