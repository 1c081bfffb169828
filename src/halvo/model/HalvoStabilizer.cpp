/*
 * Steers a video's orientation filter with recorded gyro samples. A seek positions the samples and
 * starts a new filter, after which feedToTimestamp is called with rising times to bring the filter
 * up to each frame.
 */
#include "model/HalvoStabilizer.h"

#include "llog.h"
#include "math/Quaternion.h"

namespace {
// pi/6 in single precision, widened.
constexpr double kPanoramaYaw = 0.5235987901687622;
}  // namespace

HalvoStabilizer::HalvoStabilizer(vlq::Stabilizer::GYROTYPE gyroType,
                                 vlq::Stabilizer::FILTERTYPE filterType)
    : gyroType(gyroType),
      filterType(filterType),
      gyroStabilizer(std::make_shared<vlq::Stabilizer::GyroStabilizer>(gyroType, filterType)),
      gyroManager(std::make_shared<GyroManager>()) {
  LLOG(INFO) << "use gyro filter:" << static_cast<int>(filterType);
}

void HalvoStabilizer::seek(double t) {
  gyroManager->jump(t);
  // The old filter's state comes from samples before the jump, so it is replaced by one with the
  // same settings.
  gyroStabilizer = std::make_shared<vlq::Stabilizer::GyroStabilizer>(gyroType, filterType);
}

void HalvoStabilizer::feedToTimestamp(double t) {
  // Peeks before consuming, so the first sample later than t waits for the next call. With samples
  // at 1.0, 1.1 and 1.3, t = 1.2 feeds two.
  for (auto sample = gyroManager->peekNext(); sample && sample->timestamp <= t;
       sample = gyroManager->peekNext()) {
    gyroManager->next();
    gyroStabilizer->inputGyroData(*sample);
  }
}

cv::Mat HalvoStabilizer::predictedMatrx2RotationMat(vlq::Matrix3x3d m) {
  const vlq::Vector3d angles(0.0, -kPanoramaYaw, 0.0);
  vlq::Quaternion q;
  vlq::Quaternion::EulrAngle2Quat(&angles, &q);
  vlq::Matrix3x3d turn;
  vlq::Quaternion::Quat2Matrix(&q, &turn);
  vlq::Matrix3x3d rotation;
  // The fixed turn of -30 degrees goes on the left; matrix products do not commute, so swapping
  // the operands changes the result.
  vlq::Matrix3x3d::mult(&turn, &m, &rotation);

  // The element type must match the at<float> access below.
  cv::Mat result(3, 3, CV_32F);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      result.at<float>(r, c) = static_cast<float>(rotation.get(r, c));
    }
  }
  return result;
}
