/*
 * Turns the first six lenses of an offset string by one shared rotation, fitted so that the source
 * points land on the target points. Control runs straight down: parse, check sizes, solve for
 * three angles in degrees, compose and split each lens rotation, write the text and log it. Every
 * early return comes before the string is touched, so a caller is left with either the old text or
 * a complete new one.
 */
#include "Stitcher/EulerAlign.h"

#include <ceres/ceres.h>
#include <glog/logging.h>

#include <Eigen/Geometry>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "Offset.h"

namespace vlq {

namespace {

constexpr size_t kLenses = 6;

float toRadians(float degrees) { return static_cast<float>(degrees * M_PI / 180.0); }

// Roll acts on a vector first, then yaw, then pitch, as in the cost function, so fitted angles can
// be rebuilt here. The arguments run pitch, yaw, roll while getEuler fills roll, pitch, yaw; all
// are floats, so a swap would still compile.
Eigen::Matrix3f yzx(float pitch, float yaw, float roll) {
  const Eigen::Quaternionf q = Eigen::AngleAxisf(toRadians(pitch), Eigen::Vector3f::UnitY()) *
                               Eigen::AngleAxisf(toRadians(yaw), Eigen::Vector3f::UnitZ()) *
                               Eigen::AngleAxisf(toRadians(roll), Eigen::Vector3f::UnitX());
  return q.toRotationMatrix();
}

double wallTime() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  // Longer text would be cut off; the largest call prints three floats of at most 44 characters
  // each.
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), pattern, args...);
  return buffer;
}

}  // namespace

void EulerAlign::update(std::string& offset, std::vector<cv::Point3f>& source,
                        std::vector<cv::Point3f>& target) {
  Offset parsed;
  parsed.setOffset(offset);
  std::vector<float> cx, cy, radius, roll, pitch, yaw;
  std::vector<int> widths, heights;
  std::vector<Lens::LENSTYPE> types;
  Lens::LENSVER version{};
  int count = 0;
  parsed.getCircleNum(count);
  parsed.getCircle(cx, cy, radius);
  parsed.getEuler(roll, pitch, yaw);
  parsed.getWidthAndHeight(widths, heights);
  parsed.getLensType(types);
  parsed.getVersion(version);
  // More than six lenses also pass, but only the first six are written back.
  if (count < static_cast<int>(kLenses) || radius.size() < kLenses || roll.size() < kLenses ||
      widths.size() < kLenses || types.size() < kLenses) {
    LOG(WARNING) << "align offset: not a six-lens offset, left unchanged: " << offset;
    return;
  }
  if (target.size() < source.size()) {
    LOG(WARNING) << "align offset: " << target.size() << " targets for " << source.size()
                 << " sources, left unchanged";
    return;
  }

  double fitRoll = 0, fitPitch = 0, fitYaw = 0;
  ceres::Problem problem;
  // Residual lengths up to 4 count squared, longer ones about linearly: length 5 costs 2 * 4 * 5 -
  // 16 = 24, not 25. All blocks share this one object, which the problem deletes once.
  ceres::LossFunction* loss = new ceres::HuberLoss(4.0);
  problem.AddParameterBlock(&fitRoll, 1);
  problem.AddParameterBlock(&fitPitch, 1);
  problem.AddParameterBlock(&fitYaw, 1);
  for (size_t i = 0; i < source.size(); ++i) {
    problem.AddResidualBlock(
        new ceres::AutoDiffCostFunction<EulerAlignCostFunction, 3, 1, 1, 1>(
            new EulerAlignCostFunction(target[i], source[i])),
        loss, &fitRoll, &fitPitch, &fitYaw);
  }
  if (source.empty()) delete loss;  // the problem owns only losses it was given

  ceres::Solver::Options options;
  options.max_num_iterations = 100;
  options.linear_solver_type = ceres::DENSE_QR;
  options.preconditioner_type = ceres::JACOBI;
  options.minimizer_progress_to_stdout = true;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  // Stopping at the iteration cap is not a failure, so the angles reached by then are used.
  if (summary.termination_type == ceres::FAILURE || !std::isfinite(fitRoll) ||
      !std::isfinite(fitPitch) || !std::isfinite(fitYaw)) {
    LOG(WARNING) << "align offset: fit failed (" << summary.message << "), left unchanged";
    return;
  }

  const Eigen::Matrix3f fit = yzx(static_cast<float>(fitPitch), static_cast<float>(fitYaw),
                                  static_cast<float>(fitRoll));
  const float pi = static_cast<float>(M_PI);
  for (size_t k = 0; k < kLenses; ++k) {
    // The fit acts before the old lens rotation. The 90 added here comes off after the split: with
    // zero angles and a zero fit, a[0] is 90 degrees and pitch returns to 0.
    Eigen::Matrix3f n = yzx(pitch[k] + 90.0f, yaw[k], roll[k]) * fit;
    n = Eigen::Quaternionf(n).toRotationMatrix();
    const Eigen::Vector3f a = n.eulerAngles(1, 2, 0);
    pitch[k] = a[0] * 180.0f / pi - 90.0f;
    yaw[k] = a[1] * 180.0f / pi;
    roll[k] = a[2] * 180.0f / pi;
  }

  offset.clear();
  offset += format("%lu_", static_cast<unsigned long>(kLenses));
  // Nine fields per lens, yaw ahead of pitch and roll; with count and version, 1 + 6 * 9 + 1 = 56
  // fields.
  for (size_t k = 0; k < kLenses; ++k) {
    offset += format("%0.3f_%0.3f_%0.3f_", radius[k], cx[k], cy[k]);
    offset += format("%0.3f_%0.3f_%0.3f_", yaw[k], pitch[k], roll[k]);
    offset += format("%d_%d_%d_", widths[k], heights[k], static_cast<int>(types[k]));
  }
  offset += format("%d", static_cast<int>(version));
  // Hosts read the new string from standard error, in glog's form, also
  // when the program sends glog's own lines to its log.
  const std::string text = "align offset:" + offset;
  // One clock reading supplies both the whole seconds and the fraction, so they agree.
  const double now = wallTime();
  std::cerr << google::LogSink::ToString(google::GLOG_INFO, "EulerAlign.cpp", __LINE__,
                                         google::LogMessageTime(static_cast<std::time_t>(now), now),
                                         text.data(), text.size())
            << std::endl;
}

}  // namespace vlq
