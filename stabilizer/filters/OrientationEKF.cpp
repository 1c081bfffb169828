/*
 * Tracks the sensor's orientation and its uncertainty by prediction and correction. processGyro()
 * turns the orientation by the measured rate and widens the covariance; processAcceleration()
 * compares predicted with measured gravity and turns it back by a gain weighing that covariance
 * against the accelerometer's noise. Both leave their small rotation in lastMotion for
 * updateCovariancesAfterMotion(), which consumes it. The first accelerometer sample sets the
 * orientation outright, so corrections start with the second.
 */
#include "filters/OrientationEKF.h"

#include <algorithm>
#include <cmath>

#include "utils/RotationUtils.h"

namespace vlq {
namespace Stabilizer {

namespace {
constexpr double kEkfGravity = 9.81;
// Longer gyroscope gaps are integrated over the usual interval instead.
constexpr double kMaxTimestep = 0.03999999910593033;  // 0.04f
constexpr double kDefaultTimestep = 0.01;
constexpr double kTimestepSmoothing = 0.95;
constexpr double kJacobianStep = 1e-7;
}  // namespace

OrientationEKF::OrientationEKF() { reset(); }

void OrientationEKF::reset() {
  orientation.setIdentity();
  lastMotion.setIdentity();
  stateCovariance.setIdentity();
  stateCovariance.scale(25.0);
  processNoise.setIdentity();
  accelNoise.setIdentity();
  accelNoise.scale(0.5625);
  z.setZero();
  down.set(0.0, 0.0, -kEkfGravity);
  lastGyroTime = 0.0;
  ready = false;
}

void OrientationEKF::filterGyroTimestep(double dT) {
  if (!timestepFilterStarted) {
    filteredTimestep = dT;
    timestepCount = 1;
    timestepFilterStarted = true;
    return;
  }
  filteredTimestep = kTimestepSmoothing * filteredTimestep + (1.0 - kTimestepSmoothing) * dT;
  // Tested before the count goes up, so the average is trusted from the eleventh accepted interval
  // on.
  timestepValid = timestepCount > 9;
  ++timestepCount;
}

void OrientationEKF::updateCovariancesAfterMotion() {
  Matrix3x3d motionT;
  lastMotion.transpose(&motionT);
  // Forms M * P * M^T in place, turning the covariance along with the orientation.
  // Matrix3x3d::mult must therefore accept an output that is also an input, here and in the steps
  // below.
  Matrix3x3d::mult(&stateCovariance, &motionT, &stateCovariance);
  Matrix3x3d::mult(&lastMotion, &stateCovariance, &stateCovariance);
  lastMotion.setIdentity();
}

void OrientationEKF::processGyro(Vector3d gyro, double t) {
  // Zero stands for no sample yet: the first call only stores its time and rate.
  if (lastGyroTime != 0.0) {
    double dT = t - lastGyroTime;
    if (dT > kMaxTimestep) {
      // A gap of 0.5 s is integrated as 0.01 s, or as the smoothed interval once that is valid,
      // and stays out of the average.
      dT = timestepValid ? filteredTimestep : kDefaultTimestep;
    } else {
      filterGyroTimestep(dT);
    }

    Vector3d u = gyro;
    // Negative because the matrix maps world to sensor: when the sensor turns one way, the world
    // turns the other way in its frame.
    u.scale(-dT);
    utils::so3FromMu(&u, &lastMotion);
    Matrix3x3d::mult(&lastMotion, &orientation, &orientation);
    updateCovariancesAfterMotion();

    Matrix3x3d noise = processNoise;
    // An error in the rate becomes an angle error times dT, hence dT squared in the covariance.
    noise.scale(dT * dT);
    stateCovariance.plusEquals(&noise);
  }
  lastGyroTime = t;
  lastGyro = gyro;
}

void OrientationEKF::updateAccelerationCovariance(double norm) {
  const double change = std::fabs(norm - previousAccelNorm);
  previousAccelNorm = norm;
  accelNormChangeAverage = 0.5 * accelNormChangeAverage + 0.5 * change;
  // A changing magnitude means the device is accelerating, so gravity is believed less. A steady
  // one gives sigma 0.75; an average change of 0.15 or more gives the cap of 7.
  const double sigma = std::min(accelNormChangeAverage / 0.15 * 6.25 + 0.75, 7.0);
  accelNoise.setSameDiagonal(sigma * sigma);
}

void OrientationEKF::accelerationObservationFunction(const Matrix3x3d* R, Vector3d* out) {
  Vector3d h;
  Matrix3x3d::mult(R, &down, &h);
  Matrix3x3d toMeasured;
  // The rotation from predicted to measured gravity, as a vector; it is zero when they agree.
  utils::so3FromTwoVecN(&h, &z, &toMeasured);
  utils::muFromSO3(&toMeasured, out);
}

void OrientationEKF::processAcceleration(Vector3d acc, double t) {
  // Has to be stored first, as accelerationObservationFunction reads z.
  z = acc;
  updateAccelerationCovariance(z.length());

  if (!ready) {
    utils::so3FromTwoVecN(&down, &z, &orientation);
    ready = true;
    return;
  }

  Vector3d innovation;
  accelerationObservationFunction(&orientation, &innovation);

  // Numerical Jacobian of the innovation with respect to a small rotation.
  Matrix3x3d H;
  for (int i = 0; i < 3; ++i) {
    Vector3d e;
    e.setComponent(i, kJacobianStep);
    Matrix3x3d perturbed;
    utils::so3FromMu(&e, &perturbed);
    Matrix3x3d::mult(&perturbed, &orientation, &perturbed);
    Vector3d shifted;
    accelerationObservationFunction(&perturbed, &shifted);
    Vector3d column;
    // Unperturbed minus perturbed: a turn that shrinks the innovation gives a positive response,
    // so the correction moves towards the measurement.
    Vector3d::sub(&innovation, &shifted, &column);
    column.scale(1.0 / kJacobianStep);
    H.setColumn(i, &column);
  }

  Matrix3x3d Ht;
  H.transpose(&Ht);
  Matrix3x3d S;
  Matrix3x3d::mult(&stateCovariance, &Ht, &S);
  Matrix3x3d::mult(&H, &S, &S);
  // S = H * P * H^T + R, the expected spread of the innovation.
  S.plusEquals(&accelNoise);
  Matrix3x3d Sinv;
  if (!S.invert(&Sinv)) {
    return;  // cannot happen while accelNoise keeps a positive diagonal
  }

  Matrix3x3d K;
  Matrix3x3d::mult(&stateCovariance, &Ht, &K);
  // K = P * H^T * S^-1: a large covariance P trusts the measurement more, a large accelNoise less.
  Matrix3x3d::mult(&K, &Sinv, &K);
  Vector3d correction;
  Matrix3x3d::mult(&K, &innovation, &correction);

  Matrix3x3d KH;
  Matrix3x3d::mult(&K, &H, &KH);
  Matrix3x3d IminusKH;
  IminusKH.setIdentity();
  IminusKH.minusEquals(&KH);
  // The covariance shrinks by what was learnt before the correction's rotation is applied to it
  // below.
  Matrix3x3d::mult(&IminusKH, &stateCovariance, &stateCovariance);

  utils::so3FromMu(&correction, &lastMotion);
  Matrix3x3d::mult(&lastMotion, &orientation, &orientation);
  updateCovariancesAfterMotion();
}

// Works on copies and stores nothing, so repeated calls with different dt all start from the same
// state.
void OrientationEKF::getPredictedGLMatrix(double dt, Matrix3x3d* out) const {
  Vector3d u = lastGyro;
  u.scale(-dt);
  Matrix3x3d motion;
  utils::so3FromMu(&u, &motion);
  Matrix3x3d::mult(&motion, &orientation, out);
}

}  // namespace Stabilizer
}  // namespace vlq
