/*
 * Runs the two bundle adjustments from start to finish: fill a problem object with start values,
 * points and pairings, let Ceres solve it, report, and copy the result into the caller's records.
 * The setup calls depend on their order, since the multi-lens problem takes its lens count from
 * the poses, checks the circles against it and builds residuals from what was stored before.
 * Copying back comes after the check for failure, which is what leaves the records untouched when
 * the solver fails.
 */
#include "AutoCalib/optimizer/ba_optimizer.h"

#include <algorithm>
#include <iostream>

#include "AutoCalib/optimizer/ba_problem.h"

namespace {

const char* const kRule = "=====================================================";

void logFailure(const ceres::Solver::Summary& summary) {
  LOG(INFO) << "Failed To Optimize BA problem.";
  LOG(INFO) << kRule;
  LOG(INFO) << summary.BriefReport();
  LOG(INFO) << kRule;
  LOG(INFO) << summary.FullReport();
  LOG(INFO) << kRule;
}

}  // namespace

int MultiFisheyeBAOptimize_with_SphereReproj(
    std::vector<tagFisheyeIntrincParams<float>>& lenses, std::vector<tagExtrincParams<float>>& poses,
    const std::vector<std::vector<cv::Point_<float>>>& points,
    const std::vector<std::vector<cv::DMatch>>& matches, std::vector<double>* predictedDegrees) {
  MultiFisheyeProblem ba;
  const int n = static_cast<int>(lenses.size());
  ba.setInitialExtrinc(n, poses);
  // The adjustment is made for six lenses: any other count fails the check.
  std::vector<tagFisheyeIntrincParams<float>> six(lenses.begin(),
                                                  lenses.begin() + std::min(n, 6));
  // With four lenses and four poses the problem counts 4 but is given six records, so
  // setInitialParams throws. Eight lenses are cut to six against a count of 8 and throw as well.
  six.resize(6);
  ba.setInitialParams(six);
  ba.setAbervDatas(points, matches);
  // An empty lens list cannot get this far: six records never match a count of 0.
  ba.buildProblems(lenses[0].lensType, lenses[0].version);

  ceres::Solver::Summary summary;
  ceres::Solve(ba.getOptions(), &ba.getProblem(), &summary);
  if (summary.termination_type == ceres::FAILURE) {
    logFailure(summary);
    return -2;
  }
  LOG(INFO) << kRule;
  LOG(INFO) << summary.BriefReport();
  LOG(INFO) << kRule;
  LOG(INFO) << summary.FullReport();
  LOG(INFO) << kRule;
  // Of each pose only the rotation vector is overwritten.
  for (int i = 0; i < n; ++i) ba.getOptimizedCamParams(i, lenses[i], poses[i].axisAngle);
  // The estimate is computed at the current block values, so it has to follow the solve.
  if (predictedDegrees) *predictedDegrees = ba.predictedRotationErrors();
  return 0;
}

int DualFisheyeBAOptimize_with_SphereReproj(tagFisheyeIntrincParams<float>& lensA,
                                            tagFisheyeIntrincParams<float>& lensB,
                                            tagExtrincParams<float>& poseA,
                                            tagExtrincParams<float>& poseB,
                                            const std::vector<cv::Point_<float>>& pointsA,
                                            const std::vector<cv::Point_<float>>& pointsB) {
  // Point k of lens A pairs with point k of lens B: a shorter lens B list
  // would leave pairs without their second point.
  if (pointsB.size() < pointsA.size()) {
    // This has to be caught here, because buildProblems would just use the shorter length and drop
    // the remaining points of lens A.
    LOG(ERROR) << "two-lens adjustment: lens B has " << pointsB.size()
               << " points, fewer than the " << pointsA.size() << " of lens A";
    return -2;
  }
  DualFisheyeProblem ba;
  ba.setInitalParams(lensA, lensB, poseA, poseB);
  ba.setAbservPairs(pointsA, pointsB);
  ba.buildProblems(lensA.lensType, lensB.version);

  ceres::Solver::Summary summary;
  ceres::Solve(ba.getOptions(), &ba.getProblem(), &summary);
  if (summary.termination_type == ceres::FAILURE) {
    logFailure(summary);
    return -2;
  }
  std::cout << kRule << "\n"
            << summary.BriefReport() << "\n"
            << kRule << "\n"
            << summary.FullReport() << "\n"
            << kRule << std::endl;
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  float rotationA[3], rotationB[3];
  ba.getOptimizedLeftCamParams(lensA, rotationA);
  ba.getOptimizedRightCamParams(lensB, rotationB);
  poseA = tagExtrincParams<float>(rotationA, zero);
  poseB = tagExtrincParams<float>(rotationB, zero);
  return 0;
}
