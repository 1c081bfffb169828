// The Mahony, complementary and Madgwick steps of GyroStabilizerImpl: each
// keeps the orientation as the quaternion `attitude` and integrates one sample.
#include <cmath>

#include "GyroStabilizerImpl.h"
#include "utils/AlignAxes.h"

namespace vlq {
namespace Stabilizer {

namespace {

// dq/dt = 0.5 * q (x) (r, 0), from the quaternion before the step.
Quaternion derivative(const Quaternion& q, const Vector3d& r) {
  // The scalar part is the fourth argument. At the identity (w = 1) a rate of (0, 0, 0.2) gives
  // (0, 0, 0.1, 0).
  return Quaternion(0.5 * (q.w * r.x + q.y * r.z - q.z * r.y),
                    0.5 * (q.w * r.y + q.z * r.x - q.x * r.z),
                    0.5 * (q.w * r.z + q.x * r.y - q.y * r.x),
                    0.5 * (-q.x * r.x - q.y * r.y - q.z * r.z));
}

// q = normalize(q + dq * dt).
void integrate(Quaternion* q, const Quaternion& dq, double dt) {
  q->x += dq.x * dt;
  q->y += dq.y * dt;
  q->z += dq.z * dt;
  q->w += dq.w * dt;
  // The straight step lengthens the quaternion, and without this the error would grow with each
  // sample until it no longer stood for a rotation.
  q->normalize();
}

const Vector3d kDownReference(0.0, 0.0, -1.0);
const Vector3d kMadgwickDownReference(0.0, 0.0, -0.981);

}  // namespace

// Corrects the measured rate before integrating it: the cross product of measured and predicted
// gravity gives an axis and size of error, which is added to the rate once through an accumulated
// term and once directly.
void GyroStabilizerImpl::processMahonyFilter(GyroData data) {
  Vector3d a, g;
  utils::AlignAxes(data.acc, data.gyro, &a, &g, gyroType);
  const double t = data.timestamp;
  // On the first sample lastTimestamp is still its initial value; the return below discards this
  // dt.
  const double dt = t - lastTimestamp;
  a.normalize();
  if (firstSample) {
    initAttitude(a, kDownReference, t);
    return;
  }

  const Quaternion& q = attitude;
  // Gravity as the current attitude predicts it, halved.
  const double vx = q.x * q.z - q.w * q.y;
  const double vy = q.w * q.x + q.y * q.z;
  const double vz = q.w * q.w + q.z * q.z - 0.5;
  // At the identity the prediction is (0, 0, 0.5), so a measured (0, 1, 0) gives an error of (0.5,
  // 0, 0). Parallel vectors give zero.
  const Vector3d halfError(a.y * vz - a.z * vy, a.z * vx - a.x * vz, a.x * vy - a.y * vx);

  if (integralError.x > 0.001 || integralError.y > 0.001 || integralError.z > 0.001) {
    integralError.setZero();
  } else if (integralGain > 0.0) {
    integralError.x += integralGain * halfError.x * dt;
    integralError.y += integralGain * halfError.y * dt;
    integralError.z += integralGain * halfError.z * dt;
    Vector3d::add(&g, &integralError, &g);
  }

  Vector3d proportional = halfError;
  // With the default gain of 0.001, an error of 0.5 adds 0.0005 rad/s to the rate.
  proportional.scale(proportionalGain);
  Vector3d::add(&g, &proportional, &g);

  // The derivative is returned by value, complete before integrate() starts to overwrite attitude.
  integrate(&attitude, derivative(attitude, g), dt);
  lastTimestamp = t;
}

void GyroStabilizerImpl::processComplementFilter(GyroData data) {
  Vector3d a, g;
  utils::AlignAxes(data.acc, data.gyro, &a, &g, gyroType);
  const double t = data.timestamp;
  if (firstSample) {
    // initAttitude normalises its own copy, so a itself stays raw in this filter.
    initAttitude(a, kDownReference, t);
    return;
  }

  const double dt = t - lastTimestamp;
  const double k = integralGain;
  // The raw accelerometer, not normalised, is blended with the integrated rate.
  Vector3d& angle = complementAngle;
  // With k = 0.001, an angle of 0, a.x = 9.81, g.x = 0.1 and dt = 0.01, this gives 0.00981 + 0.999
  // * 0.001 = 0.010809.
  angle.x = k * a.x + (1.0 - k) * (angle.x + g.x * dt);
  angle.y = k * a.y + (1.0 - k) * (angle.y + g.y * dt);
  angle.z = k * a.z + (1.0 - k) * (angle.z + g.z * dt);

  integrate(&attitude, derivative(attitude, angle), dt);
  lastTimestamp = t;
}

// Takes the rate of change from the gyroscope, then subtracts a small step down the gradient of
// the mismatch between measured and predicted gravity, and integrates both at once.
void GyroStabilizerImpl::processMadgwickFilter(GyroData data) {
  Vector3d a, g;
  utils::AlignAxes(data.acc, data.gyro, &a, &g, gyroType);
  const double t = data.timestamp;
  if (firstSample) {
    initAttitude(a, kMadgwickDownReference, t);
    return;
  }

  const double dt = t - lastTimestamp;
  Quaternion qdot = derivative(attitude, g);

  // A zero vector has no direction to normalise; such a sample is integrated from the gyroscope
  // alone.
  if (!(a.x == 0.0 && a.y == 0.0 && a.z == 0.0)) {
    a.normalize();
    const double x = attitude.x, y = attitude.y, z = attitude.z, w = attitude.w;
    // Gradient in x, y, z, w order, valid for a unit quaternion and a unit a. At the identity with
    // a = (1, 0, 0) it is (0, 2, 0, 0).
    Quaternion s(4 * w * w * x + 4 * x * z * z - 2 * z * a.x - 2 * w * a.y - 4 * x +
                     8 * x * x * x + 8 * x * y * y + 4 * x * a.z,
                 4 * w * w * y + 4 * y * z * z + 2 * w * a.x - 2 * z * a.y - 4 * y +
                     8 * y * x * x + 8 * y * y * y + 4 * y * a.z,
                 4 * x * x * z + 4 * y * y * z - 2 * x * a.x - 2 * y * a.y,
                 4 * w * x * x + 4 * w * y * y + 2 * y * a.x - 2 * x * a.y);
    // A zero gradient means the attitude already matches gravity: no step.
    if (s.length() != 0.0) {
      // Only the direction is kept, so the correction has the size of proportionalGain however
      // large the tilt error is.
      s.normalize();
      qdot.x -= proportionalGain * s.x;
      qdot.y -= proportionalGain * s.y;
      qdot.z -= proportionalGain * s.z;
      qdot.w -= proportionalGain * s.w;
    }
  }

  integrate(&attitude, qdot, dt);
  lastTimestamp = t;
}

}  // namespace Stabilizer
}  // namespace vlq
