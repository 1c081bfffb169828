#pragma once

#include "math/Matrix3x3d.h"
#include "math/Vector3d.h"

namespace vlq {
namespace Stabilizer {

// Orientation as a rotation matrix (world frame into sensor frame): gyroscope
// rates are integrated into it and each accelerometer sample corrects it
// towards gravity through an extended Kalman filter on a small rotation
// vector, with a numerical observation Jacobian.
class OrientationEKF {
 public:
  OrientationEKF();
  virtual ~OrientationEKF() = default;

  void reset();
  void processGyro(Vector3d gyro, double t);
  // t is not used: the correction does not depend on time.
  void processAcceleration(Vector3d acc, double t);
  // The orientation extrapolated dt seconds with the last rate.
  void getPredictedGLMatrix(double dt, Matrix3x3d* out) const;

  const Matrix3x3d& getOrientation() const { return orientation; }
  const Matrix3x3d& getStateCovariance() const { return stateCovariance; }

 private:
  void filterGyroTimestep(double dT);
  void updateCovariancesAfterMotion();
  void updateAccelerationCovariance(double norm);
  // Innovation of the stored measurement z against the prediction R * down.
  void accelerationObservationFunction(const Matrix3x3d* R, Vector3d* out);

  Matrix3x3d orientation;
  Matrix3x3d lastMotion;
  Matrix3x3d stateCovariance;
  Matrix3x3d processNoise;
  Matrix3x3d accelNoise;
  Vector3d z;  // measured acceleration of the current step
  Vector3d down;
  double lastGyroTime = 0.0;
  Vector3d lastGyro;
  double previousAccelNorm = 0.0;
  double accelNormChangeAverage = 0.0;
  double filteredTimestep = 0.0;
  bool timestepFilterStarted = false;
  int timestepCount = 0;
  bool timestepValid = false;
  bool ready = false;
};

}  // namespace Stabilizer
}  // namespace vlq
