/*
 * Levels a still shot by passing its single reading through a fresh stabilizer and converting the
 * predicted orientation with the same function the video path uses.
 */
#include "model/HalvoGyroLeveling.h"

#include "GyroStabilizer.h"
#include "llog.h"
#include "model/HalvoStabilizer.h"

cv::Mat HalvoGyroLeveling::getLevelingMatrix() const {
  // Still shots use the default axis convention.
  auto stabilizer =
      std::make_shared<vlq::Stabilizer::GyroStabilizer>(vlq::Stabilizer::GYROTYPE_3, filterType);
  // Dereferenced without a test, so the object must be built with a reading.
  const vlq::halvo::GyroData& r = *reading;
  vlq::Stabilizer::GyroData sample;
  sample.acc.set(r.ax, r.ay, r.az);
  sample.gyro.set(r.gx, r.gy, r.gz);
  sample.timestamp = 0.0;
  LLOG(INFO) << r.gx << ";" << r.gy << ";" << r.gz << ";" << r.ax << ";" << r.ay << ";" << r.az;

  stabilizer->inputGyroData(sample);
  vlq::Matrix3x3d m;
  // Asks for the same time as the sample's, so no time passes between reading and prediction.
  stabilizer->getPredictedMatrix(&m, 0.0);
  return HalvoStabilizer::predictedMatrx2RotationMat(m);
}
