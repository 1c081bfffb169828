#pragma once
// The calibration's records of one lens: intrinsics (image circle, field of
// view, lens polynomial, lens type and version) and pose (rotation vector and
// an unused translation), in float and double.
//
// A pose is kept in the calibration's working frame. The offset string's
// angles describe the "refined" rotation Ry(pitch) Rz(yaw) Rx(roll), which is
// the pose turned by a fixed change of axes chosen by the lens version (and,
// for lens type 13, the lens type). Building a pose from three angles applies
// the inverse change.

#include <cstdint>
#include <istream>
#include <ostream>

// The six rotation orders DCM2Euler can read: the angles a0, a1, a2 describe
// the product of the three elementary rotations in the order of the name.
enum tagEuler_SEQUENCE {
  EULER_XYZ = 0,
  EULER_XZY = 1,
  EULER_YXZ = 2,
  EULER_YZX = 3,  // the offset string's order: Ry(pitch) Rz(yaw) Rx(roll)
  EULER_ZXY = 4,
  EULER_ZYX = 5,
};

template <typename T>
struct tagFisheyeIntrincParams {
  // Everything zero.
  tagFisheyeIntrincParams() = default;
  // Circle centre (0, 0) and radius 1; field of view and polynomial of the
  // lens type (its low byte), lens type and version as given.
  tagFisheyeIntrincParams(int lensType, int version);

  // Six lines: "cx cy", radius, fov, the five coefficients each followed by
  // a blank, lens type, version. False when the stream fails.
  bool write(std::ostream& out) const;
  // The same values separated by white space. False when the stream fails
  // (the fields read so far keep their new values).
  bool read(std::istream& in);

  T cx = 0;      // image-circle centre, pixels
  T cy = 0;
  T radius = 0;  // image-circle radius, pixels
  T fov = 0;     // full field of view, degrees
  T coeffs[5] = {0, 0, 0, 0, 0};  // lens polynomial c0..c4 (angle in degrees)
  int32_t lensType = 0;
  int32_t version = 0;
};

template <typename T>
struct tagExtrincParams {
  tagExtrincParams() = default;
  explicit tagExtrincParams(const T* axisAngle);
  tagExtrincParams(const T* axisAngle, const T* translation);
  // The pose whose refined rotation (same lens type and version) is
  // Ry(angle1) Rz(angle2) Rx(angle3); angles in degrees: pitch, yaw, roll.
  tagExtrincParams(T angle1, T angle2, T angle3, int lensType, int version);

  // Two lines: the rotation vector, the translation. False when the stream fails.
  bool write(std::ostream& out) const;
  bool read(std::istream& in);

  void getAxisAngle(T* out) const;
  void getTranslation(T* out) const;
  // Row-major 3x3 matrix of the rotation vector.
  void getRotation(T* R) const;
  // The rotation whose order-3 Euler angles are the offset string's pitch,
  // yaw and roll.
  void getRefinedRotation(T* R, int lensType, int version) const;
  // Pitch (about y), yaw (about z), roll (about x) of the refined rotation, radians.
  void getEuler(T& e0, T& e1, T& e2, int lensType, int version) const;
  // Unit quaternion (x, y, z, w) of the rotation vector.
  void getQuaternion(T* q) const;

  T axisAngle[3] = {0, 0, 0};
  T translation[3] = {0, 0, 0};  // carried, used by nothing
};

// Angles (radians) of a row-major rotation matrix in the given order; an
// order outside 0..5 writes nothing. At |h| >= 1 (gimbal lock) the last angle
// is 0.
template <typename T>
void DCM2Euler(const T* R, T* angles, tagEuler_SEQUENCE order);

extern template struct tagFisheyeIntrincParams<float>;
extern template struct tagFisheyeIntrincParams<double>;
extern template struct tagExtrincParams<float>;
extern template struct tagExtrincParams<double>;
extern template void DCM2Euler<float>(const float*, float*, tagEuler_SEQUENCE);
extern template void DCM2Euler<double>(const double*, double*, tagEuler_SEQUENCE);
