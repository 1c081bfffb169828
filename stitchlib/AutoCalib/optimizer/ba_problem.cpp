#include "AutoCalib/optimizer/ba_problem.h"

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "Lens.h"

namespace {

bool finite(const double* ray) {
  return std::isfinite(ray[0]) && std::isfinite(ray[1]) && std::isfinite(ray[2]);
}

cv::Mat rotationMatrix(float x, float y, float z) {
  cv::Mat R;
  cv::Rodrigues(cv::Mat(cv::Vec3f(x, y, z)), R);
  return R;
}

}  // namespace

MultiFisheyeProblem::MultiFisheyeProblem() = default;

template <typename T>
void MultiFisheyeProblem::setInitialExtrinc(int n, const std::vector<tagExtrincParams<T>>& poses) {
  cameraNum = n;
  if (static_cast<int>(poses.size()) != n) {
    throw cv::Exception(cv::Error::StsVecLengthErr,
                        "extrinc size should be the same with num of camera.", "setInitialExtrinc",
                        __FILE__, __LINE__);
  }
  extrincBlocks.resize(6 * static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    T axisAngle[3];
    poses[i].getAxisAngle(axisAngle);
    for (int k = 0; k < 3; ++k) rotationBlock(i)[k] = -static_cast<double>(axisAngle[k]);
  }
}

template <typename T>
void MultiFisheyeProblem::setInitialParams(const std::vector<tagFisheyeIntrincParams<T>>& lenses) {
  if (static_cast<int>(lenses.size()) != cameraNum) {
    throw cv::Exception(cv::Error::StsVecLengthErr,
                        "instrinc size should be the same with num of camera.", "setInitialParams",
                        __FILE__, __LINE__);
  }
  intrincBlocks.resize(3 * static_cast<size_t>(cameraNum));
  coeffBlock.resize(5);
  for (int i = 0; i < cameraNum; ++i) {
    intrincBlock(i)[0] = lenses[i].cx;
    intrincBlock(i)[1] = lenses[i].cy;
    intrincBlock(i)[2] = lenses[i].radius;
  }
  if (cameraNum > 0) {
    for (int k = 0; k < 5; ++k) coeffBlock[k] = lenses[0].coeffs[k];
  }
}

template <typename T>
void MultiFisheyeProblem::setAbervDatas(const std::vector<std::vector<cv::Point_<T>>>& points,
                                        const std::vector<std::vector<cv::DMatch>>& matches) {
  observedPoints.resize(cameraNum);
  this->matches = matches;
  for (int i = 0; i < cameraNum && i < static_cast<int>(points.size()); ++i) {
    std::vector<double>& list = observedPoints[i];
    list.clear();
    list.reserve(2 * points[i].size());
    for (const cv::Point_<T>& p : points[i]) {
      list.push_back(p.x);
      list.push_back(p.y);
    }
  }
}

void MultiFisheyeProblem::setParamBlocks() {
  for (int i = 0; i < cameraNum; ++i) problem.AddParameterBlock(intrincBlock(i), 3);
  for (int i = 0; i < cameraNum; ++i) problem.AddParameterBlock(rotationBlock(i), 3);
  problem.AddParameterBlock(coeffBlock.data(), 5);
  // Lens 0 anchors the rig; the polynomial is the lens type's.
  if (cameraNum > 0) problem.SetParameterBlockConstant(rotationBlock(0));
  problem.SetParameterBlockConstant(coeffBlock.data());
}

void MultiFisheyeProblem::setSolverOptions() {
  options.linear_solver_type = ceres::DENSE_SCHUR;
  options.max_num_iterations = 25;
}

void MultiFisheyeProblem::buildProblems(int lensType, int version) {
  setParamBlocks();
  const double fov = static_cast<float>(vlq::Lens::getFov(lensType));
  skipped = 0;
  const auto pointAt = [this](int lens, int index) -> const double* {
    if (lens < 0 || lens >= static_cast<int>(observedPoints.size()) || index < 0 ||
        2 * static_cast<size_t>(index) + 1 >= observedPoints[lens].size()) {
      return nullptr;
    }
    return &observedPoints[lens][2 * static_cast<size_t>(index)];
  };
  const int lists = std::min(cameraNum, static_cast<int>(matches.size()));
  for (int i = 0; i < lists; ++i) {
    for (const cv::DMatch& m : matches[i]) {
      if (m.imgIdx == -1) continue;
      const int j = m.imgIdx;
      const double* a = pointAt(i, m.queryIdx);
      const double* b = j < cameraNum && j != i ? pointAt(j, m.trainIdx) : nullptr;
      if (a == nullptr || b == nullptr) {
        ++skipped;
        continue;
      }
      // Ceres cannot start from a NaN cost: a point outside its circle (at
      // the start values) has no ray.
      double rayA[3], rayB[3];
      ceres::FisheyeCoorToRay(a, coeffBlock.data(), intrincBlock(i), rotationBlock(i), rayA, fov);
      ceres::FisheyeCoorToRay(b, coeffBlock.data(), intrincBlock(j), rotationBlock(j), rayB, fov);
      if (!finite(rayA) || !finite(rayB)) {
        ++skipped;
        continue;
      }
      auto* cost = new ceres::AutoDiffCostFunction<SphereReprojResidual, 3, 3, 3, 3, 3, 5>(
          new SphereReprojResidual(a, b, version, lensType, fov, 500.0));
      problem.AddResidualBlock(cost, new ceres::HuberLoss(1.0), intrincBlock(i), rotationBlock(i),
                               intrincBlock(j), rotationBlock(j), coeffBlock.data());
    }
  }
  if (skipped > 0) {
    LOG(INFO) << skipped << " matches left out: no ray at the start values or no such point.";
  }
  setSolverOptions();
}

void MultiFisheyeProblem::removeProblems() {
  for (int i = 0; i < cameraNum; ++i) {
    if (problem.HasParameterBlock(intrincBlock(i))) problem.RemoveParameterBlock(intrincBlock(i));
    if (problem.HasParameterBlock(rotationBlock(i))) problem.RemoveParameterBlock(rotationBlock(i));
  }
  if (problem.HasParameterBlock(coeffBlock.data())) problem.RemoveParameterBlock(coeffBlock.data());
}

template <typename T>
void MultiFisheyeProblem::getOptimizedCamParams(int i, tagFisheyeIntrincParams<T>& lens,
                                                T* axisAngle) const {
  // A problem set up by setCameraNum alone has rotations only.
  if (intrincBlocks.size() >= 3 * static_cast<size_t>(i + 1)) {
    const double* circle = &intrincBlocks[3 * static_cast<size_t>(i)];
    lens.cx = static_cast<T>(circle[0]);
    lens.cy = static_cast<T>(circle[1]);
    lens.radius = static_cast<T>(circle[2]);
  }
  const double* block = &extrincBlocks[6 * static_cast<size_t>(i)];
  const double* anchor = &extrincBlocks[0];
  // Re-expressed relative to lens 0's start rotation, in single precision.
  const cv::Mat R0 = rotationMatrix(static_cast<float>(anchor[0]), static_cast<float>(anchor[1]),
                                    static_cast<float>(anchor[2]));
  const cv::Mat Ri =
      rotationMatrix(static_cast<float>(static_cast<T>(-block[0])),
                     static_cast<float>(static_cast<T>(-block[1])),
                     static_cast<float>(static_cast<T>(-block[2])));
  cv::Mat vec;
  cv::Rodrigues(cv::Mat(Ri * R0), vec);
  for (int k = 0; k < 3; ++k) axisAngle[k] = static_cast<T>(vec.at<float>(k));
  if (coeffBlock.size() == 5) {
    for (int k = 0; k < 5; ++k) lens.coeffs[k] = static_cast<T>(coeffBlock[k]);
  }
}

void MultiFisheyeProblem::setCameraNum(int n, int lensType, int version) {
  cameraNum = n;
  this->lensType = lensType;
  this->version = version;
  extrincBlocks.resize(6 * static_cast<size_t>(n), 0.0);
  const cv::Mat R0 = rotationMatrix(0.0f, static_cast<float>(CV_PI / 2), 0.0f);
  const float step = version == 7 ? 1.0471976f : -1.0471976f;
  const cv::Mat F = rotationMatrix(static_cast<float>(CV_PI), 0.0f, 0.0f);
  for (int i = 0; i < n; ++i) {
    const cv::Mat Ri = rotationMatrix(0.0f, 0.0f, static_cast<float>(i) * step);
    const cv::Mat R = version == 7 ? cv::Mat(F * Ri * R0) : cv::Mat(Ri * R0);
    cv::Mat vec;
    cv::Rodrigues(R, vec);
    for (int k = 0; k < 3; ++k) rotationBlock(i)[k] = vec.at<float>(k);
  }
}

template void MultiFisheyeProblem::setInitialExtrinc<float>(int,
                                                            const std::vector<tagExtrincParams<float>>&);
template void MultiFisheyeProblem::setInitialExtrinc<double>(
    int, const std::vector<tagExtrincParams<double>>&);
template void MultiFisheyeProblem::setInitialParams<float>(
    const std::vector<tagFisheyeIntrincParams<float>>&);
template void MultiFisheyeProblem::setInitialParams<double>(
    const std::vector<tagFisheyeIntrincParams<double>>&);
template void MultiFisheyeProblem::setAbervDatas<float>(
    const std::vector<std::vector<cv::Point_<float>>>&, const std::vector<std::vector<cv::DMatch>>&);
template void MultiFisheyeProblem::setAbervDatas<double>(
    const std::vector<std::vector<cv::Point_<double>>>&,
    const std::vector<std::vector<cv::DMatch>>&);
template void MultiFisheyeProblem::getOptimizedCamParams<float>(int, tagFisheyeIntrincParams<float>&,
                                                                float*) const;
template void MultiFisheyeProblem::getOptimizedCamParams<double>(
    int, tagFisheyeIntrincParams<double>&, double*) const;
