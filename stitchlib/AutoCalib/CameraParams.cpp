/*
 * Turns three angles into a pose and back, reads and writes the records as text, and gives a pose
 * as matrix, quaternion or Euler angles. A pose holds its rotation as a vector; matrices are made
 * on demand through cv::Rodrigues. Going in, the angles become Ry Rz Rx, are turned by the axis
 * change of the version, and end as the vector. Coming out, getRefinedRotation applies its own
 * axis change to the vector's matrix and DCM2Euler reads the angles, so the lens type and version
 * must be the same both ways.
 */
#include "AutoCalib/CameraParams.h"

#include <cmath>
#include <cstdint>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <vector>

#include "Lens.h"

namespace {

template <typename T>
using Mat3 = cv::Matx<T, 3, 3>;

// The fixed changes of axes between the working frame and the offset
// string's angles.
template <typename T>
struct Axes {
  // Ry(-90)
  static Mat3<T> A() { return Mat3<T>(0, 0, -1, 0, 1, 0, 1, 0, 0); }
  // Rz(180)
  static Mat3<T> B() { return Mat3<T>(-1, 0, 0, 0, -1, 0, 0, 0, 1); }
  // Rx(180)
  static Mat3<T> C() { return Mat3<T>(1, 0, T(-0.0), 0, -1, 0, 0, 0, -1); }
  // Rx(90)
  static Mat3<T> D() { return Mat3<T>(1, 0, T(-0.0), 0, 0, -1, 0, 1, T(-0.0)); }
  // Rz(-90)
  static Mat3<T> E() { return Mat3<T>(0, 1, 0, -1, 0, T(-0.0), 0, 0, 1); }
};

template <typename T>
Mat3<T> fromRotationVector(T x, T y, T z) {
  cv::Mat_<T> vec = (cv::Mat_<T>(3, 1) << x, y, z);
  cv::Mat_<T> R;
  cv::Rodrigues(vec, R);
  // Matx copies the nine values, so the result outlives the local R. Reading them as one block
  // relies on the freshly allocated 3x3 matrix being continuous.
  return Mat3<T>(reinterpret_cast<const T*>(R.data));
}

template <typename T>
void toRotationVector(const Mat3<T>& R, T* out) {
  cv::Mat_<T> m(R);
  cv::Mat_<T> vec;
  // The angle comes back between 0 and pi: a turn of 270 degrees about y is returned as 90 degrees
  // about -y.
  cv::Rodrigues(m, vec);
  for (int i = 0; i < 3; ++i) out[i] = vec(i);
}

template <typename T>
T degreesToRadians(T degrees) {
  return static_cast<T>(static_cast<double>(degrees) * 3.141592653589793 / 180.0);
}

// asin of a matrix element that rounding may have pushed just past +-1.
template <typename T>
T clampedAsin(T h) {
  // An element of 1.0000001 gives pi/2 here where a bare asin would give NaN; a NaN passes both
  // tests and stays NaN.
  if (h > T(1)) h = T(1);
  if (h < T(-1)) h = T(-1);
  return std::asin(h);
}

}  // namespace

template <typename T>
tagFisheyeIntrincParams<T>::tagFisheyeIntrincParams(int lensType, int version)
    : radius(1), lensType(lensType), version(version) {
  fov = static_cast<T>(vlq::Lens::getFov(lensType));
  std::vector<double> row;
  vlq::Lens::getCoeff(row, lensType);
  for (int i = 0; i < 5; ++i) coeffs[i] = static_cast<T>(row[i]);
}

template <typename T>
bool tagFisheyeIntrincParams<T>::write(std::ostream& out) const {
  // Digits follow the stream's own precision, six by default, so a caller who wants doubles back
  // exactly must raise it first. read takes the fields in this same order.
  out << cx << " " << cy << std::endl;
  out << radius << std::endl;
  out << fov << std::endl;
  for (const T& c : coeffs) out << c << " ";
  out << std::endl;
  out << lensType << std::endl;
  out << version << std::endl;
  return !out.fail();
}

template <typename T>
bool tagFisheyeIntrincParams<T>::read(std::istream& in) {
  in >> cx >> cy >> radius >> fov;
  for (T& c : coeffs) in >> c;
  in >> lensType >> version;
  return !in.fail();
}

template <typename T>
tagExtrincParams<T>::tagExtrincParams(const T* axisAngle) {
  for (int i = 0; i < 3; ++i) this->axisAngle[i] = axisAngle[i];
}

template <typename T>
tagExtrincParams<T>::tagExtrincParams(const T* axisAngle, const T* translation) {
  for (int i = 0; i < 3; ++i) {
    this->axisAngle[i] = axisAngle[i];
    this->translation[i] = translation[i];
  }
}

// The version is tested before the lens type, so 6 and 7 decide the axes even for lens type 13.
// With version 7 and zero angles the product is Ry(90) Ry(180) Ry(90), a full turn, and the stored
// vector is zero; when no branch applies, zero angles leave Ry(90), stored as (0, pi/2, 0).
// translation stays zero.
template <typename T>
tagExtrincParams<T>::tagExtrincParams(T angle1, T angle2, T angle3, int lensType, int version) {
  using X = Axes<T>;
  const Mat3<T> ry = fromRotationVector<T>(0, degreesToRadians(angle1), 0);
  const Mat3<T> rz = fromRotationVector<T>(0, 0, degreesToRadians(angle2));
  const Mat3<T> rx = fromRotationVector<T>(degreesToRadians(angle3), 0, 0);
  Mat3<T> R = ry * rz * rx;
  if (version == 7) {
    R = R * X::C() * X::B() * X::A().t();
  } else if (version == 6) {
    R = R * X::B() * X::A().t();
  } else if (lensType == 13) {
    // Versions from 8 up and every negative one (the two-lens flag).
    if (static_cast<uint32_t>(version) >= 8u) R = R * X::B();
    R = R * X::E() * X::D().t();
  }
  R = X::A().t() * R;
  toRotationVector(R, axisAngle);
}

template <typename T>
bool tagExtrincParams<T>::write(std::ostream& out) const {
  out << axisAngle[0] << " " << axisAngle[1] << " " << axisAngle[2] << std::endl;
  out << translation[0] << " " << translation[1] << " " << translation[2] << std::endl;
  return !out.fail();
}

template <typename T>
bool tagExtrincParams<T>::read(std::istream& in) {
  for (T& v : axisAngle) in >> v;
  for (T& v : translation) in >> v;
  return !in.fail();
}

template <typename T>
void tagExtrincParams<T>::getAxisAngle(T* out) const {
  for (int i = 0; i < 3; ++i) out[i] = axisAngle[i];
}

template <typename T>
void tagExtrincParams<T>::getTranslation(T* out) const {
  for (int i = 0; i < 3; ++i) out[i] = translation[i];
}

template <typename T>
void tagExtrincParams<T>::getRotation(T* R) const {
  const Mat3<T> m = fromRotationVector(axisAngle[0], axisAngle[1], axisAngle[2]);
  for (int i = 0; i < 9; ++i) R[i] = m.val[i];
}

template <typename T>
void tagExtrincParams<T>::getRefinedRotation(T* out, int lensType, int version) const {
  using X = Axes<T>;
  Mat3<T> R = fromRotationVector(axisAngle[0], axisAngle[1], axisAngle[2]);
  if (version == 7) {
    // Cancels the constructor's factors: with P the product of the three angles, A (A^T P C B A^T)
    // A B C = P, because A^T A is the identity and the half turns B and C are their own inverses.
    R = R * X::A() * X::B() * X::C();
  } else if (version == 6) {
    R = R * X::A() * X::B();
  } else if (lensType == 13) {
    R = R * X::D();
    R = R * X::E().t();
    if (version < 0) R = R * X::B();
  }
  R = X::A() * R;
  for (int i = 0; i < 9; ++i) out[i] = R.val[i];
}

template <typename T>
void tagExtrincParams<T>::getEuler(T& e0, T& e1, T& e2, int lensType, int version) const {
  T R[9];
  getRefinedRotation(R, lensType, version);
  T angles[3];
  // YZX fits because the refined rotation is composed as Ry Rz Rx; another order would split the
  // same matrix into other angles.
  DCM2Euler(R, angles, EULER_YZX);
  e0 = angles[0];
  e1 = angles[1];
  e2 = angles[2];
}

template <typename T>
void tagExtrincParams<T>::getQuaternion(T* q) const {
  const T ax = axisAngle[0], ay = axisAngle[1], az = axisAngle[2];
  const T theta = std::sqrt((ax * ax + ay * ay) + az * az);
  // Avoids 0 / 0 in the scaling by 1 / theta; no rotation is the quaternion (0, 0, 0, 1).
  if (theta == T(0)) {
    q[0] = q[1] = q[2] = T(0);
    q[3] = T(1);
    return;
  }
  // A quarter turn about z, (0, 0, pi/2), gives half = pi/4 and the quaternion (0, 0, 0.7071,
  // 0.7071).
  const T half = theta / T(2);
  const T s = static_cast<T>(std::sin(static_cast<double>(half)));
  const T c = static_cast<T>(std::cos(static_cast<double>(half)));
  const T k = T(1) / theta;
  q[0] = ax * k * s;
  q[1] = ay * k * s;
  q[2] = az * k * s;
  q[3] = c;
}

// Away from the lock both atan2 arguments share the positive factor cos(middle), which drops out.
// At the lock that factor is 0 and both arguments vanish, so locked reads elements free of it and
// puts the whole remaining turn into the first angle.
template <typename T>
void DCM2Euler(const T* R, T* angles, tagEuler_SEQUENCE order) {
  auto m = [R](int row, int col) { return R[3 * row + col]; };
  // h is the element that decides gimbal lock; first/last the two atan2
  // results of the normal case, locked the first angle at the lock.
  T h, middle, first, last, locked;
  switch (order) {
    case EULER_XYZ:
      h = m(0, 2);
      middle = clampedAsin(m(0, 2));
      first = std::atan2(-m(1, 2), m(2, 2));
      last = std::atan2(-m(0, 1), m(0, 0));
      locked = std::atan2(m(2, 1), m(1, 1));
      break;
    case EULER_XZY:
      h = m(0, 1);
      middle = clampedAsin(-m(0, 1));
      first = std::atan2(m(2, 1), m(1, 1));
      last = std::atan2(m(0, 2), m(0, 0));
      locked = std::atan2(-m(1, 2), m(2, 2));
      break;
    case EULER_YXZ:
      h = m(1, 2);
      middle = clampedAsin(-m(1, 2));
      first = std::atan2(m(0, 2), m(2, 2));
      last = std::atan2(m(1, 0), m(1, 1));
      locked = std::atan2(-m(2, 0), m(0, 0));
      break;
    // Pitch 10, yaw 90, roll 20 degrees locks with m(1, 0) = 1: both outer turns then act about y,
    // and the result is 30, 90, 0.
    case EULER_YZX:
      h = m(1, 0);
      middle = clampedAsin(m(1, 0));
      first = std::atan2(-m(2, 0), m(0, 0));
      last = std::atan2(-m(1, 2), m(1, 1));
      locked = std::atan2(m(0, 2), m(2, 2));
      break;
    case EULER_ZXY:
      h = m(2, 1);
      middle = clampedAsin(m(2, 1));
      first = std::atan2(-m(0, 1), m(1, 1));
      last = std::atan2(-m(2, 0), m(2, 2));
      locked = std::atan2(m(1, 0), m(0, 0));
      break;
    case EULER_ZYX:
      h = m(2, 0);
      middle = clampedAsin(-m(2, 0));
      first = std::atan2(m(1, 0), m(0, 0));
      last = std::atan2(m(2, 1), m(2, 2));
      locked = std::atan2(-m(0, 1), m(1, 1));
      break;
    // Returning here keeps h and the angles, unset for an unknown order, from being read below.
    default:
      return;
  }
  if (std::abs(h) < T(1)) {
    angles[0] = first;
    angles[2] = last;
  } else {
    angles[0] = locked;
    angles[2] = T(0);
  }
  angles[1] = middle;
}

// The template bodies are visible only here and the header declares these instantiations extern,
// so another T would not link.
template struct tagFisheyeIntrincParams<float>;
template struct tagFisheyeIntrincParams<double>;
template struct tagExtrincParams<float>;
template struct tagExtrincParams<double>;
template void DCM2Euler<float>(const float*, float*, tagEuler_SEQUENCE);
template void DCM2Euler<double>(const double*, double*, tagEuler_SEQUENCE);
