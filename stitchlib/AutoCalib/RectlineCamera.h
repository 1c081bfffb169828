#pragma once
// Pinhole cameras. RectlineCamera looks along +z; ArbitraryRectlineCamera has
// a rotation of its own (camera frame to outer frame) applied to its rays.

#include "AutoCalib/Camera.h"

template <typename T>
class RectlineCamera : public CameraSlots<RectlineCamera<T>, T> {
 public:
  using CameraSlots<RectlineCamera<T>, T>::toRay;
  using CameraSlots<RectlineCamera<T>, T>::projection;

  RectlineCamera(T focal, float cx, float cy);
  RectlineCamera(T focal, const cv::Point_<float>& center);
  // Centre (0, 0), focal unset.
  RectlineCamera();

  // (u - cx, v - cy, focal), not normalised.
  int toRay(const cv::Point_<T>& pixel, cv::Point3_<T>& ray) const override;
  // Divides by z + epsilon of T; no depth test, so z <= 0 mirrors or runs far.
  void projection(const cv::Point3_<T>& point, cv::Point_<T>& pixel) const override;

  cv::Point_<float> center;  // principal point, single precision in both forms
  T focal;                   // pixels
};

template <typename T>
class ArbitraryRectlineCamera : public RectlineCamera<T> {
 public:
  // The rotation shares the given matrix's data (no deep copy).
  ArbitraryRectlineCamera(T focal, float cx, float cy, const cv::Mat_<T>& rotation);
  ArbitraryRectlineCamera(T focal, const cv::Point_<float>& center, const cv::Mat_<T>& rotation);
  // Centre (0, 0), empty rotation, focal unset.
  ArbitraryRectlineCamera();

  // Every slot but 1 needs the rotation; slot 1 without one is the plain
  // pinhole ray.
  int toRay(const cv::Point_<T>& pixel, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
            cv::Point3_<T>& ray) const override;
  int toRay(const cv::Point_<T>& pixel, cv::Point3_<T>& ray) const override;
  void projection(const cv::Point3_<T>& point, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                  cv::Point_<T>& pixel) const override;
  void projection(const cv::Point3_<T>& point, const cv::Mat_<T>& R,
                  cv::Point_<T>& pixel) const override;
  void projection(const cv::Point3_<T>& point, cv::Point_<T>& pixel) const override;

  cv::Mat_<T> rotation;  // 3x3
};

extern template class RectlineCamera<float>;
extern template class RectlineCamera<double>;
extern template class ArbitraryRectlineCamera<float>;
extern template class ArbitraryRectlineCamera<double>;
