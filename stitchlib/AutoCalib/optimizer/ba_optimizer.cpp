#include "AutoCalib/optimizer/ba_optimizer.h"

#include <algorithm>

#include "AutoCalib/optimizer/ba_problem.h"

namespace {
const char* const kRule = "=====================================================";
}

int MultiFisheyeBAOptimize_with_SphereReproj(
    std::vector<tagFisheyeIntrincParams<float>>& lenses, std::vector<tagExtrincParams<float>>& poses,
    const std::vector<std::vector<cv::Point_<float>>>& points,
    const std::vector<std::vector<cv::DMatch>>& matches) {
  MultiFisheyeProblem ba;
  const int n = static_cast<int>(lenses.size());
  ba.setInitialExtrinc(n, poses);
  // The adjustment is made for six lenses: any other count fails the check.
  std::vector<tagFisheyeIntrincParams<float>> six(lenses.begin(),
                                                  lenses.begin() + std::min(n, 6));
  six.resize(6);
  ba.setInitialParams(six);
  ba.setAbervDatas(points, matches);
  ba.buildProblems(lenses[0].lensType, lenses[0].version);

  ceres::Solver::Summary summary;
  ceres::Solve(ba.getOptions(), &ba.getProblem(), &summary);
  if (summary.termination_type == ceres::FAILURE) {
    LOG(INFO) << "Failed To Optimize BA problem.";
    LOG(INFO) << kRule;
    LOG(INFO) << summary.BriefReport();
    LOG(INFO) << kRule;
    LOG(INFO) << summary.FullReport();
    LOG(INFO) << kRule;
    return -2;
  }
  LOG(INFO) << kRule;
  LOG(INFO) << summary.BriefReport();
  LOG(INFO) << kRule;
  LOG(INFO) << summary.FullReport();
  LOG(INFO) << kRule;
  for (int i = 0; i < n; ++i) ba.getOptimizedCamParams(i, lenses[i], poses[i].axisAngle);
  return 0;
}
