/*
 * Searches for the rotation that carries the rays of B onto those of A and reports the inliers in
 * one of three shapes: an index list, a byte mask, or the two lists cut down to the inliers. All
 * three entry points share one runner, which widens the rays, seeds the generator, runs OpenGV and
 * converts the model. That runner writes its outputs only after a successful search, so a failed
 * call leaves the rotation, the indices and the mask as they were.
 */
#include "AutoCalib/RotationOnlyRansic.h"

#include <ctime>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opengv/relative_pose/CentralRelativeAdapter.hpp>
#include <opengv/sac/Ransac.hpp>
#include <opengv/sac_problems/relative_pose/RotationOnlySacProblem.hpp>
#include <utility>

namespace {

using Problem = opengv::sac_problems::relative_pose::RotationOnlySacProblem;

// OpenGV seeds its generator itself (clock plus processor time); the
// generator holds a copy of the engine, so both are replaced.
void reseed(Problem& problem, unsigned int seed) {
  // The engine is seeded first because the bind below copies it in its current state; the other
  // way round the generator would go on from the old seed.
  problem.rng_alg_.seed(seed);
  problem.rng_gen_.reset(new std::function<int()>(std::bind(*problem.rng_dist_, problem.rng_alg_)));
}

// Ray lengths are kept as given, so the threshold measures an angle only for unit rays.
opengv::bearingVectors_t widened(const std::vector<cv::Point3f>& rays) {
  opengv::bearingVectors_t out;
  out.reserve(rays.size());
  for (const cv::Point3f& r : rays) out.emplace_back(r.x, r.y, r.z);
  return out;
}

// Runs RANSAC over all pairs; on success writes the rotation vector and the
// inlier indices (ascending).
bool runRansac(const std::vector<cv::Point3f>& A, const std::vector<cv::Point3f>& B,
               double threshold, int maxIterations, const RansacSeedSource& seed,
               std::vector<int>& inliers, cv::Mat& rotation) {
  const opengv::bearingVectors_t first = widened(A);
  opengv::bearingVectors_t second = widened(B);
  // The adapter gets two lists of equal length. A zero ray has dot product 0 and so error 1, which
  // makes it an outlier for thresholds up to 1; a longer B loses its tail.
  second.resize(first.size(), opengv::bearingVector_t::Zero());
  // The adapter keeps references to both lists, so they must outlive the search.
  opengv::relative_pose::CentralRelativeAdapter adapter(first, second);

  opengv::sac::Ransac<Problem> ransac;
  auto problem = std::make_shared<Problem>(adapter, true);
  reseed(*problem, seed ? seed() : static_cast<unsigned int>(std::time(nullptr)));
  ransac.sac_model_ = problem;
  ransac.threshold_ = threshold;
  ransac.max_iterations_ = maxIterations;
  if (!ransac.computeModel(0)) return false;

  cv::Matx33f R;
  // Narrowed to float because cv::Rodrigues gives its vector the depth of its input.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) R(i, j) = static_cast<float>(ransac.model_coefficients_(i, j));
  }
  cv::Rodrigues(cv::Mat(R), rotation);
  inliers = ransac.inliers_;
  return true;
}

}  // namespace

int RotationOnlyRansic(std::vector<cv::Point3f>& A, std::vector<cv::Point3f>& B,
                       std::vector<int>& inliers, cv::Mat& rotation, double threshold,
                       int maxIterations, const RansacSeedSource& seed) {
  if (A.size() < 9) return 0;
  std::vector<int> found;
  if (!runRansac(A, B, threshold, maxIterations, seed, found, rotation)) return 0;
  inliers = std::move(found);
  return static_cast<int>(inliers.size());
}

int RotationOnlyRansic(std::vector<cv::Point3f>& A, std::vector<cv::Point3f>& B,
                       std::vector<uint8_t>& mask, cv::Mat& rotation, double threshold,
                       int maxIterations, const RansacSeedSource& seed) {
  if (A.size() < 9) return 0;
  std::vector<int> found;
  if (!runRansac(A, B, threshold, maxIterations, seed, found, rotation)) return 0;
  // Only added entries become 0. Old values stay wherever a pair is no inlier, so an empty mask is
  // needed for a pure 0 and 255 result.
  mask.resize(A.size(), 0);
  for (int k : found) mask[k] = 255;
  return static_cast<int>(found.size());
}

int RotationOnlyRansic(std::vector<cv::Point3f>& A, std::vector<cv::Point3f>& B,
                       cv::Mat& rotation, double threshold, int maxIterations,
                       const RansacSeedSource& seed) {
  // OpenGV cannot draw a two-pair sample from fewer.
  if (A.size() < 2) return -1;
  // Inlier indices run up to the size of A, and the swaps below need an element of B at each of
  // them.
  if (B.size() < A.size()) B.resize(A.size());
  std::vector<int> found;
  if (!runRansac(A, B, threshold, maxIterations, seed, found, rotation)) return -1;
  // Works in place because the indices ascend: found[i] is at least i, and earlier swaps have not
  // touched that position. With inliers 1 and 3, the swaps 0-1 and 1-3 bring the old pairs 1 and 3
  // to the front.
  for (size_t i = 0; i < found.size(); ++i) {
    std::swap(A[i], A[found[i]]);
    std::swap(B[i], B[found[i]]);
  }
  A.resize(found.size());
  B.resize(found.size());
  return 0;
}
