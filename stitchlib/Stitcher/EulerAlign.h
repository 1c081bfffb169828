#pragma once
// Aligns one eye's offset string of a stereo rig to the panorama's: fits the
// rotation F = Ry(pitch) * Rz(yaw) * Rx(roll) that turns the source points
// onto the target points (Ceres, Huber loss), composes every lens rotation
// L = Ry(pitch + 90) * Rz(yaw) * Rx(roll) as L * F and rewrites the string
// with the new angles. Everything else in the string is written back as it
// was read; the lens count is always written as 6.
//
// The solver's progress table goes to standard output; the new string to
// standard error as a line in glog's form ("I<date> <time> <thread>
// EulerAlign.cpp:<line>] align offset:..."), whatever glog is set to.

#include <ceres/jet.h>

#include <Eigen/Core>
#include <cmath>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace vlq {

namespace detail {

// Degrees to radians after dropping whole turns. fmod matches subtracting
// 360 * (integer part of a / 360) and cannot overflow an integer.
template <typename T>
T wrappedRadians(T degrees) {
  return std::fmod(degrees, T(360)) * T(M_PI / 180.0);
}

// For a Jet only the value is wrapped; the derivatives are only scaled.
template <typename T, int N>
ceres::Jet<T, N> wrappedRadians(const ceres::Jet<T, N>& degrees) {
  ceres::Jet<T, N> r = degrees * T(M_PI / 180.0);
  r.a = std::fmod(degrees.a, T(360)) * T(M_PI / 180.0);
  return r;
}

}  // namespace detail

namespace detail {

// m = m * R, R the rotation by `degrees` about x (0), y (1) or z (2).
template <typename T>
void rotateAbout(int axis, T degrees, Eigen::Matrix<T, 3, 3>& m) {
  using std::cos;
  using std::sin;
  const T t = wrappedRadians(degrees);
  const int a = (axis + 1) % 3, b = (axis + 2) % 3;  // the plane turned, in right-hand order
  Eigen::Matrix<T, 3, 3> r = Eigen::Matrix<T, 3, 3>::Identity();
  r(a, a) = cos(t);
  r(a, b) = -sin(t);
  r(b, a) = sin(t);
  r(b, b) = cos(t);
  m = (m * r).eval();
}

}  // namespace detail

// Each builder replaces m by m * R(angle) about its axis (angle in degrees):
// roll about x, pitch about y, yaw about z.
template <typename T>
void rotRoll_t1(T angle, Eigen::Matrix<T, 3, 3>& m) {
  detail::rotateAbout(0, angle, m);
}

template <typename T>
void rotPitch_t1(T angle, Eigen::Matrix<T, 3, 3>& m) {
  detail::rotateAbout(1, angle, m);
}

template <typename T>
void rotYaw_t1(T angle, Eigen::Matrix<T, 3, 3>& m) {
  detail::rotateAbout(2, angle, m);
}

// Residual of one pair: Ry(pitch) * Rz(yaw) * Rx(roll) * source - target.
struct EulerAlignCostFunction {
  EulerAlignCostFunction(const cv::Point3f& target, const cv::Point3f& source)
      : tx(target.x), ty(target.y), tz(target.z), sx(source.x), sy(source.y), sz(source.z) {}

  template <typename T>
  bool operator()(const T* roll, const T* pitch, const T* yaw, T* residual) const {
    Eigen::Matrix<T, 3, 3> r = Eigen::Matrix<T, 3, 3>::Identity();
    rotPitch_t1(pitch[0], r);
    rotYaw_t1(yaw[0], r);
    rotRoll_t1(roll[0], r);
    const Eigen::Matrix<T, 3, 1> s(static_cast<T>(sx), static_cast<T>(sy), static_cast<T>(sz));
    const Eigen::Matrix<T, 3, 1> d = r * s;
    residual[0] = d(0) - T(tx);
    residual[1] = d(1) - T(ty);
    residual[2] = d(2) - T(tz);
    return true;
  }

  float tx, ty, tz;
  float sx, sy, sz;
};

class EulerAlign {
 public:
  EulerAlign() = default;

  // Rewrites `offset` in place. It is left unchanged, with a WARNING, when it
  // holds fewer than six lenses, when target is shorter than source, or when
  // the solver fails or gives an angle that is not finite.
  static void update(std::string& offset, std::vector<cv::Point3f>& source,
                     std::vector<cv::Point3f>& target);
};

}  // namespace vlq
