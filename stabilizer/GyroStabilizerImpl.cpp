/*
 * Turns a stream of sensor samples into an orientation with the filter chosen at construction.
 * inputGyroData() hands a sample to that filter's step, which updates either the quaternion
 * attitude or the matrix inside ekf, and getPredictedMatrix() reads back whichever of the two that
 * filter keeps. Samples have to come in time order, since the steps integrate over the time since
 * the previous one.
 */
#include "GyroStabilizerImpl.h"

#include "utils/AlignAxes.h"
#include "utils/RotationUtils.h"

namespace vlq {
namespace Stabilizer {

namespace {
constexpr double kGravity = 9.81;
constexpr double kDefaultGain = 0.001;
// The yaw that brings the default axis convention's orientation round to the
// panorama's front.
constexpr double kType3YawDegrees = -30.0;
}  // namespace

GyroStabilizerImpl::GyroStabilizerImpl(GYROTYPE gyroType, FILTERTYPE filterType)
    : gyroType(gyroType), filterType(filterType) {
  switch (filterType) {
    case FILTER_MAHONY:
    case FILTER_COMPLEMENTARY:
    case FILTER_MADGWICK:
    case FILTER_EKF:
      integralGain = kDefaultGain;
      proportionalGain = kDefaultGain;
      ekf = std::make_unique<OrientationEKF>();
      biasEstimator = std::make_unique<GyroBiasEstimator>();
      break;
    // No filter: ekf and biasEstimator stay null, and the switches below do not reach them.
    default:
      break;
  }
}

void GyroStabilizerImpl::inputGyroData(const GyroData& data) {
  switch (filterType) {
    case FILTER_MAHONY:
      processMahonyFilter(data);
      break;
    case FILTER_COMPLEMENTARY:
      processComplementFilter(data);
      break;
    case FILTER_MADGWICK:
      processMadgwickFilter(data);
      break;
    case FILTER_EKF:
      porcessEKalmanFilter(data);
      break;
    default:
      break;
  }
}

void GyroStabilizerImpl::porcessEKalmanFilter(const GyroData& data) {
  Vector3d acc, gyro;
  utils::AlignAxes(data.acc, data.gyro, &acc, &gyro, gyroType);
  acc.normalize();
  acc.scale(kGravity);
  if (biasEstimator) {
    // The estimator gets the rate as measured. Given the corrected rate, it would learn the
    // remainder instead of the offset.
    biasEstimator->processGyroscope(gyro, data.timestamp);
    Vector3d bias;
    biasEstimator->getGyroBias(&bias);
    Vector3d::sub(&gyro, &bias, &gyro);
  }
  // The rate carries the orientation to this sample's time before the accelerometer corrects it
  // there.
  ekf->processGyro(gyro, data.timestamp);
  if (biasEstimator) {
    biasEstimator->processAccelerometer(acc, data.timestamp);
  }
  ekf->processAcceleration(acc, data.timestamp);
}

void GyroStabilizerImpl::getPredictedMatrix(Matrix3x3d* out, double dt) {
  // dt matters to the EKF alone; the quaternion filters give the attitude of their last sample.
  switch (filterType) {
    case FILTER_MAHONY:
    case FILTER_COMPLEMENTARY:
    case FILTER_MADGWICK:
      Quaternion::Quat2Matrix(&attitude, out);
      break;
    case FILTER_EKF:
      ekf->getPredictedGLMatrix(dt, out);
      break;
    default:
      return;
  }
  // Every filter gets the same turn, so one reading gives one panorama
  // whichever filter is chosen.
  if (gyroType == GYROTYPE_3) {
    utils::_rotYaw(kType3YawDegrees, out->m);
  }
}

// Gravity fixes the tilt but not the heading, which is left to the rotation so3FromTwoVecN picks.
void GyroStabilizerImpl::initAttitude(Vector3d acc, const Vector3d& reference, double t) {
  acc.normalize();
  Matrix3x3d gravityAlignment;
  utils::so3FromTwoVecN(&reference, &acc, &gravityAlignment);
  Quaternion::Matrix2Quat(&gravityAlignment, &attitude);
  firstSample = false;
  // The next step's dt counts from here; the first sample's rate is not integrated.
  lastTimestamp = t;
}

}  // namespace Stabilizer
}  // namespace vlq
