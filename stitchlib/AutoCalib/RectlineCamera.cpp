/*
 * Turns pixels into rays and points into pixels for a pinhole camera, and lets a second class add
 * a fixed rotation of its own. The plain camera needs only the principal point and the focal
 * length. The rotated one does no pinhole arithmetic itself: each override builds one matrix from
 * its rotation and the caller's, if there is one, and hands it to the base class's matrix form.
 * Rays use the rotation as stored and projections its transpose, which is the inverse only while
 * the matrix is orthonormal.
 */
#include "AutoCalib/RectlineCamera.h"

#include <limits>

template <typename T>
RectlineCamera<T>::RectlineCamera(T focal, float cx, float cy) : center(cx, cy), focal(focal) {}

template <typename T>
RectlineCamera<T>::RectlineCamera(T focal, const cv::Point_<float>& center)
    : center(center), focal(focal) {}

template <typename T>
RectlineCamera<T>::RectlineCamera() : center(0.0f, 0.0f) {}

template <typename T>
int RectlineCamera<T>::toRay(const cv::Point_<T>& pixel, cv::Point3_<T>& ray) const {
  // With centre (960, 540) and focal 800, pixel (1060, 540) gives (100, 0, 800). The float centre
  // is converted to T first, so the subtraction runs in T.
  ray = cv::Point3_<T>(pixel.x - T(center.x), pixel.y - T(center.y), focal);
  return 0;
}

template <typename T>
void RectlineCamera<T>::projection(const cv::Point3_<T>& point, cv::Point_<T>& pixel) const {
  // The epsilon keeps a z of exactly 0 from dividing by zero; for z of 4 or more it is rounded
  // away and changes nothing.
  const T d = point.z + std::numeric_limits<T>::epsilon();
  pixel = cv::Point_<T>(point.x * focal / d + T(center.x), point.y * focal / d + T(center.y));
}

template <typename T>
ArbitraryRectlineCamera<T>::ArbitraryRectlineCamera(T focal, float cx, float cy,
                                                    const cv::Mat_<T>& rotation)
    : RectlineCamera<T>(focal, cx, cy), rotation(rotation) {}

template <typename T>
ArbitraryRectlineCamera<T>::ArbitraryRectlineCamera(T focal, const cv::Point_<float>& center,
                                                    const cv::Mat_<T>& rotation)
    : RectlineCamera<T>(focal, center), rotation(rotation) {}

template <typename T>
ArbitraryRectlineCamera<T>::ArbitraryRectlineCamera() = default;

// Each slot hands the plain pinhole operation a combined matrix.
template <typename T>
int ArbitraryRectlineCamera<T>::toRay(const cv::Point_<T>& pixel, const cv::Mat_<T>& R,
                                      const cv::Mat_<T>& t, cv::Point3_<T>& ray) const {
  // For a column vector the right-hand factor acts first: the camera's own rotation, then R.
  // Swapping them gives another result unless the two turns commute.
  const cv::Mat_<T> combined = R * rotation;
  return RectlineCamera<T>::toRay(pixel, combined, t, ray);
}

template <typename T>
int ArbitraryRectlineCamera<T>::toRay(const cv::Point_<T>& pixel, cv::Point3_<T>& ray) const {
  return RectlineCamera<T>::toRay(pixel, rotation, cv::Mat_<T>(), ray);
}

template <typename T>
void ArbitraryRectlineCamera<T>::projection(const cv::Point3_<T>& point, const cv::Mat_<T>& R,
                                            const cv::Mat_<T>& t, cv::Point_<T>& pixel) const {
  // The transpose stands on the right so that it acts before R, just as the rotation does for
  // rays.
  const cv::Mat_<T> combined = R * rotation.t();
  RectlineCamera<T>::projection(point, combined, t, pixel);
}

template <typename T>
void ArbitraryRectlineCamera<T>::projection(const cv::Point3_<T>& point, const cv::Mat_<T>& R,
                                            cv::Point_<T>& pixel) const {
  const cv::Mat_<T> combined = R * rotation.t();
  RectlineCamera<T>::projection(point, combined, pixel);
}

template <typename T>
void ArbitraryRectlineCamera<T>::projection(const cv::Point3_<T>& point,
                                            cv::Point_<T>& pixel) const {
  // t() yields an unevaluated matrix expression; storing it in a Mat_ computes it once.
  const cv::Mat_<T> inverse = rotation.t();
  RectlineCamera<T>::projection(point, inverse, pixel);
}

// The member bodies are visible only here, so these four lines produce the code that the header's
// extern declarations promise. Another scalar type would compile for a caller but not link.
template class RectlineCamera<float>;
template class RectlineCamera<double>;
template class ArbitraryRectlineCamera<float>;
template class ArbitraryRectlineCamera<double>;
