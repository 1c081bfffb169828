/*
 * Builds and reads back the least-squares problems that refine fisheye circles and lens rotations
 * from matched points. Start values are copied into flat arrays of doubles whose addresses serve
 * as Ceres parameter blocks, so these arrays must not be resized while the problem is in use. Each
 * pairing that has a ray on both sides at the start values becomes one residual of three numbers;
 * the solver then changes the blocks in place and the getters convert them back. Rotations from
 * pose records are stored negated, as the inverse turn, and negated again on the way out. The
 * multi-lens problem can also estimate how far each solved rotation may be off.
 */
#include "AutoCalib/optimizer/ba_problem.h"

#include <algorithm>
#include <cmath>
#include <Eigen/Dense>
#include <limits>
#include <map>
#include <opencv2/calib3d.hpp>

#include "Lens.h"

namespace {

bool finite(const double* ray) {
  return std::isfinite(ray[0]) && std::isfinite(ray[1]) && std::isfinite(ray[2]);
}

// Ceres cannot start from a NaN cost: a point outside its circle (at the
// start values) has no ray.
bool raysAtStart(const double* a, const double* coeffsA, const double* intrincA,
                 const double* rotationA, const double* b, const double* coeffsB,
                 const double* intrincB, const double* rotationB, double fov) {
  double rayA[3], rayB[3];
  ceres::FisheyeCoorToRay(a, coeffsA, intrincA, rotationA, rayA, fov);
  ceres::FisheyeCoorToRay(b, coeffsB, intrincB, rotationB, rayB, fov);
  return finite(rayA) && finite(rayB);
}

// The Vec3f input makes the matrix CV_32F, and a vector computed back from it too, which is why
// callers read it with at<float>.
cv::Mat rotationMatrix(float x, float y, float z) {
  cv::Mat R;
  cv::Rodrigues(cv::Mat(cv::Vec3f(x, y, z)), R);
  return R;
}

}  // namespace

MultiFisheyeProblem::MultiFisheyeProblem() = default;

template <typename T>
void MultiFisheyeProblem::setInitialExtrinc(int n, const std::vector<tagExtrincParams<T>>& poses) {
  // The later setters and buildProblems size their work by this count, so the rotations have to be
  // set before circles and points.
  cameraNum = n;
  if (static_cast<int>(poses.size()) != n) {
    throw cv::Exception(cv::Error::StsVecLengthErr,
                        "extrinc size should be the same with num of camera.", "setInitialExtrinc",
                        __FILE__, __LINE__);
  }
  // Six numbers are kept per lens; the rotation takes the first three, and only those are handed
  // to Ceres.
  extrincBlocks.resize(6 * static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    T axisAngle[3];
    poses[i].getAxisAngle(axisAngle);
    // Negating a rotation vector reverses its turn: (0, 0, 0.5) is stored as (0, 0, -0.5).
    // getOptimizedCamParams relies on this sign.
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
  // All lenses share one polynomial, lens 0's. The coefficients of the other records are not read,
  // and the getter later writes the shared ones into each record.
  if (cameraNum > 0) {
    for (int k = 0; k < 5; ++k) coeffBlock[k] = lenses[0].coeffs[k];
  }
}

template <typename T>
void MultiFisheyeProblem::setAbervDatas(const std::vector<std::vector<cv::Point_<T>>>& points,
                                        const std::vector<std::vector<cv::DMatch>>& matches) {
  // Points are flattened to x, y, x, y, so point k of a lens starts at 2k. A lens for which no
  // point list is passed keeps the list it had, which is empty for a new lens.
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

// Adds every block explicitly, before any residual, so that a lens without matches is still known
// to the problem. Ceres demands this both for fixing a block and for evaluating it in
// predictedRotationErrors.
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
  // The caller logs the solver's report itself.
  options.logging_type = ceres::SILENT;
}

// Needs rotations, circles and points to be set already, because it tests each match at those
// start values. Matches that cannot be used are counted and left out, not treated as an error.
void MultiFisheyeProblem::buildProblems(int lensType, int version) {
  setParamBlocks();
  // Rounded to single precision once, so the ray test and the residual work with the same bound.
  const double fov = static_cast<float>(vlq::Lens::getFov(lensType));
  skipped = 0;
  // Gives the address of a point's x, or null when the lens or the index is out of range. With 3
  // points, so 6 numbers, index 2 passes as 5 < 6 and index 3 fails as 7. Negative indices must be
  // turned away before the cast to size_t, which would make them huge.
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
      // The index -1, cv::DMatch's default, marks an entry without a partner lens; it is passed
      // over without being counted as skipped.
      if (m.imgIdx == -1) continue;
      const int j = m.imgIdx;
      const double* a = pointAt(i, m.queryIdx);
      // A lens matched with itself is refused as well: its circle and rotation would each appear
      // twice in one residual, and Ceres does not accept duplicate blocks.
      const double* b = j < cameraNum && j != i ? pointAt(j, m.trainIdx) : nullptr;
      if (a == nullptr || b == nullptr) {
        ++skipped;
        continue;
      }
      if (!raysAtStart(a, coeffBlock.data(), intrincBlock(i), rotationBlock(i), b,
                       coeffBlock.data(), intrincBlock(j), rotationBlock(j), fov)) {
        ++skipped;
        continue;
      }
      // The template numbers are the residual size, 3, and then the block sizes in the order
      // passed below: circle and rotation of lens i, circle and rotation of lens j, the
      // polynomial.
      auto* cost = new ceres::AutoDiffCostFunction<SphereReprojResidual, 3, 3, 3, 3, 3, 5>(
          new SphereReprojResidual(a, b, version, lensType, fov, 500.0));
      residualIds.push_back(problem.AddResidualBlock(cost, new ceres::HuberLoss(1.0),
                                                     intrincBlock(i), rotationBlock(i),
                                                     intrincBlock(j), rotationBlock(j),
                                                     coeffBlock.data()));
      // Grows in step with residualIds, so entry k of both describes the same residual. The
      // smaller lens comes first: matches from 2 to 5 and from 5 to 2 share one group when the
      // spread is measured.
      residualPairs.emplace_back(std::min(i, j), std::max(i, j));
    }
  }
  if (skipped > 0) {
    LOG(INFO) << skipped << " matches left out: no ray at the start values or no such point.";
  }
  setSolverOptions();
}

// Approximates the covariance of the free blocks by inverting their weighted information matrix at
// the current values, then turns each lens's rotation part into one angle in degrees. Infinity
// means that no estimate could be made. Lens 0 is held fixed and gets 0, unless there is only one
// lens or no residual; a return further down leaves infinity for all the others.
std::vector<double> MultiFisheyeProblem::predictedRotationErrors() {
  const double unknown = std::numeric_limits<double>::infinity();
  std::vector<double> out(std::max(cameraNum, 0), unknown);
  if (cameraNum <= 1 || residualIds.empty()) return out;
  out[0] = 0;
  // This order fixes the columns of the Jacobian: the circles of all lenses, then the rotations
  // from lens 1 on. Lens 0's rotation is constant and has no column. Six lenses give 18 + 15 = 33
  // columns.
  std::vector<double*> blocks;
  for (int i = 0; i < cameraNum; ++i) blocks.push_back(intrincBlock(i));
  for (int i = 1; i < cameraNum; ++i) blocks.push_back(rotationBlock(i));
  const int columns = 3 * static_cast<int>(blocks.size());
  ceres::Problem::EvaluateOptions evaluation;
  evaluation.parameter_blocks = blocks;
  evaluation.residual_blocks = residualIds;
  // Raw residuals are wanted, since the spread is measured on them and the Huber weight is applied
  // by hand below.
  evaluation.apply_loss_function = false;
  std::vector<double> residuals;
  ceres::CRSMatrix jacobian;
  if (!problem.Evaluate(evaluation, nullptr, &residuals, nullptr, &jacobian)) return out;
  // Rows follow the order of residualIds, three to a residual, so residual k owns rows 3k to 3k +
  // 2.
  const size_t count = residualIds.size();
  if (residuals.size() != 3 * count || jacobian.num_rows != static_cast<int>(3 * count)) return out;

  // Each pair's spread: the median distance of its matches after the fit is
  // the median of a 2-D normal's length, 1.1774 sigma. Matches of one
  // blurred or badly matched lens are noisier than the rest, so every pair
  // is weighted by its own. The floor keeps a pair of identical photos from
  // counting as exact.
  const double floorSigma = 500.0 * 0.005 * CV_PI / 180.0;
  std::vector<double> lengths(count);
  std::map<std::pair<int, int>, std::vector<double>> byPair;
  for (size_t k = 0; k < count; ++k) {
    const double* r = &residuals[3 * k];
    lengths[k] = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    byPair[residualPairs[k]].push_back(lengths[k]);
  }
  std::map<std::pair<int, int>, double> sigma;
  for (auto& [pair, list] : byPair) {
    // Puts the middle element in place without a full sort; of an even number of lengths it is the
    // upper middle one. No list is empty, as a pair enters the map together with its first length.
    std::nth_element(list.begin(), list.begin() + list.size() / 2, list.end());
    sigma[pair] = std::max(floorSigma, list[list.size() / 2] / 1.1774);
  }

  // Information of the free blocks; the Huber loss weighs a far match down
  // as the solver did.
  Eigen::MatrixXd information = Eigen::MatrixXd::Zero(columns, columns);
  Eigen::MatrixXd rows(3, columns);
  for (size_t k = 0; k < count; ++k) {
    rows.setZero();
    for (int row = 0; row < 3; ++row) {
      const int r = static_cast<int>(3 * k) + row;
      // In compressed row storage the entries of row r lie from rows[r] up to rows[r + 1]. Only
      // those are written, so the buffer has to be cleared for each residual.
      for (int at = jacobian.rows[r]; at < jacobian.rows[r + 1]; ++at) {
        rows(row, jacobian.cols[at]) = jacobian.values[at];
      }
    }
    const double squared = lengths[k] * lengths[k];
    // This is the slope of HuberLoss(1.0) and must change together with the loss in buildProblems.
    // A length of 4 gives 16 and a weight of 0.25; with a sigma of 2 the match then counts 0.25 /
    // 4 = 0.0625.
    const double huber = squared <= 1.0 ? 1.0 : 1.0 / std::sqrt(squared);
    const double s = sigma[residualPairs[k]];
    information.noalias() += (huber / (s * s)) * rows.transpose() * rows;
  }
  // Scaled to a unit diagonal (pixels and radians differ by orders of
  // magnitude) before judging how well it is conditioned.
  Eigen::VectorXd scale(columns);
  for (int c = 0; c < columns; ++c) {
    // A zero on the diagonal means that no match constrains that number, as for a lens without
    // matches. Written as a negated comparison so that NaN returns too. One such lens leaves all
    // lenses but 0 without an estimate.
    if (!(information(c, c) > 0)) return out;
    scale(c) = 1.0 / std::sqrt(information(c, c));
  }
  const Eigen::MatrixXd scaled = scale.asDiagonal() * information * scale.asDiagonal();
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(scaled);
  if (eigen.info() != Eigen::Success) return out;
  const Eigen::VectorXd values = eigen.eigenvalues();
  // Eigenvalues come in ascending order, so this compares the smallest with the largest. A tiny
  // ratio means that some mix of circles and rotations is left open by the matches, and inverting
  // would only blow up rounding errors.
  if (!(values(0) > 1e-12 * values(columns - 1))) return out;
  const Eigen::MatrixXd covariance = scale.asDiagonal() * eigen.eigenvectors() *
                                     values.cwiseInverse().asDiagonal() *
                                     eigen.eigenvectors().transpose() * scale.asDiagonal();

  for (int i = 1; i < cameraNum; ++i) {
    // Skips the circle columns. With six lenses the rotation of lens 1 starts at column 18 and
    // that of lens 2 at 21.
    const int first = 3 * cameraNum + 3 * (i - 1);
    const Eigen::Matrix3d block = covariance.block<3, 3>(first, first);
    // Rotation vector to turn: d log(R(w + d) R(w)^T) / dd, numerically.
    const double* w = rotationBlock(i);
    cv::Matx33d R;
    cv::Rodrigues(cv::Vec3d(w[0], w[1], w[2]), R);
    Eigen::Matrix3d J;
    const double h = 1e-6;
    for (int c = 0; c < 3; ++c) {
      cv::Vec3d moved(w[0], w[1], w[2]);
      moved[c] += h;
      cv::Matx33d M;
      cv::Rodrigues(moved, M);
      // The skew part: cv::Rodrigues reads turns this small as none.
      const cv::Matx33d A = M * R.t();
      // For a tiny turn v, A is close to the identity plus the cross-product matrix of v, so
      // A(2,1) - A(1,2) is 2 v_x. Dividing by 2h gives the turn per unit of change in w; at w = 0,
      // J is the identity.
      J(0, c) = (A(2, 1) - A(1, 2)) / (2 * h);
      J(1, c) = (A(0, 2) - A(2, 0)) / (2 * h);
      J(2, c) = (A(1, 0) - A(0, 1)) / (2 * h);
    }
    // The trace adds the variances about three axes, so its root is the typical size of the whole
    // turn. A variance of 3e-6 gives 0.00173 radians, about 0.099 degrees. NaN or a negative sum
    // becomes infinity.
    const double variance = (J * block * J.transpose()).trace();
    out[i] = variance >= 0 ? std::sqrt(variance) * 180.0 / CV_PI : unknown;
  }
  return out;
}

// Removing a block also removes the residuals that use it. Each block is looked up first because
// Ceres aborts when asked to remove one it does not know. The values in the arrays stay.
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
  // The stored vector is negated back to the pose's turn, while lens 0's is used as stored, as the
  // inverse of its pose. The product is therefore pose i after undoing pose 0. For turns of 1.1
  // and 0.1 about the same axis it is 1.0, and lens 0 itself comes back as zero up to rounding.
  const cv::Mat Ri =
      rotationMatrix(static_cast<float>(static_cast<T>(-block[0])),
                     static_cast<float>(static_cast<T>(-block[1])),
                     static_cast<float>(static_cast<T>(-block[2])));
  cv::Mat vec;
  cv::Rodrigues(cv::Mat(Ri * R0), vec);
  for (int k = 0; k < 3; ++k) axisAngle[k] = static_cast<T>(vec.at<float>(k));
  // Without setInitialParams there is no polynomial here, and the record keeps its own
  // coefficients.
  if (coeffBlock.size() == 5) {
    for (int k = 0; k < 5; ++k) lens.coeffs[k] = static_cast<T>(coeffBlock[k]);
  }
}

// Makes start rotations for a ring of lenses without any pose records: a quarter turn about y,
// then i steps of 60 degrees about z. Version 7 steps the other way round and adds a half turn
// about x at the end. The ring closes with six lenses.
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
    // Stored without the sign change of setInitialExtrinc: the matrices built here are already in
    // the form the blocks hold.
    for (int k = 0; k < 3; ++k) rotationBlock(i)[k] = vec.at<float>(k);
  }
}

// ---------------------------------------------------------------------------
// Two lenses

DualFisheyeProblem::DualFisheyeProblem() = default;

template <typename T>
void DualFisheyeProblem::setCircles(const tagFisheyeIntrincParams<T>& lensA,
                                    const tagFisheyeIntrincParams<T>& lensB) {
  intrincBlocks.resize(3 * static_cast<size_t>(cameraNum), 0.0);
  extrincBlocks.resize(6 * static_cast<size_t>(cameraNum), 0.0);
  // Both lenses take lens A type's polynomial from the table.
  vlq::Lens::getCoeff(coeffBlocks, lensA.lensType);
  // Lens A's coefficients sit at 0 to 4 and lens B's copy at 5 to 9. The resize has to come first
  // so that the copy has somewhere to go.
  coeffBlocks.resize(5 * static_cast<size_t>(cameraNum));
  std::copy(coeffBlocks.begin(), coeffBlocks.begin() + 5, coeffBlocks.begin() + 5);
  const tagFisheyeIntrincParams<T>* lenses[2] = {&lensA, &lensB};
  for (int i = 0; i < 2; ++i) {
    intrincBlock(i)[0] = lenses[i]->cx;
    intrincBlock(i)[1] = lenses[i]->cy;
    intrincBlock(i)[2] = lenses[i]->radius;
  }
}

template <typename T>
void DualFisheyeProblem::setInitalParams(const tagFisheyeIntrincParams<T>& lensA,
                                         const tagFisheyeIntrincParams<T>& lensB) {
  setCircles(lensA, lensB);
  for (int k = 0; k < 3; ++k) {
    rotationBlock(0)[k] = 0.0;
    rotationBlock(1)[k] = 0.0;
  }
  // A half turn is its own inverse, so the stored sign makes no difference here.
  rotationBlock(1)[0] = CV_PI;  // back to back: the half turn about x
}

template <typename T>
void DualFisheyeProblem::setInitalParams(const tagFisheyeIntrincParams<T>& lensA,
                                         const tagFisheyeIntrincParams<T>& lensB,
                                         const tagExtrincParams<T>& poseA,
                                         const tagExtrincParams<T>& poseB) {
  setCircles(lensA, lensB);
  const tagExtrincParams<T>* poses[2] = {&poseA, &poseB};
  for (int i = 0; i < 2; ++i) {
    T axisAngle[3];
    poses[i]->getAxisAngle(axisAngle);
    // Stored as the inverse turn, as in the multi-lens problem; getOptimizedCamParams undoes it.
    for (int k = 0; k < 3; ++k) rotationBlock(i)[k] = -static_cast<double>(axisAngle[k]);
  }
}

template <typename T>
void DualFisheyeProblem::setAbservPairs(const std::vector<cv::Point_<T>>& pointsA,
                                        const std::vector<cv::Point_<T>>& pointsB) {
  const std::vector<cv::Point_<T>>* lists[2] = {&pointsA, &pointsB};
  std::vector<double>* stores[2] = {&observedPointsA, &observedPointsB};
  for (int i = 0; i < 2; ++i) {
    stores[i]->clear();
    stores[i]->reserve(2 * lists[i]->size());
    for (const cv::Point_<T>& p : *lists[i]) {
      stores[i]->push_back(p.x);
      stores[i]->push_back(p.y);
    }
  }
}

// Splits the pairs into two lists in the same order, so pair k is still point k on both sides.
template <typename T>
void DualFisheyeProblem::setAbservPairs(
    const std::vector<std::pair<cv::Point_<T>, cv::Point_<T>>>& pairs) {
  std::vector<cv::Point_<T>> a, b;
  a.reserve(pairs.size());
  b.reserve(pairs.size());
  for (const auto& p : pairs) {
    a.push_back(p.first);
    b.push_back(p.second);
  }
  setAbservPairs(a, b);
}

// Leaves nine numbers free: the two circles and lens B's rotation. Fixing lens A's rotation gives
// the other lens something to be measured against.
void DualFisheyeProblem::setParamBlocks() {
  problem.AddParameterBlock(intrincBlock(0), 3);
  problem.AddParameterBlock(intrincBlock(1), 3);
  problem.AddParameterBlock(rotationBlock(0), 3);
  problem.SetParameterBlockConstant(rotationBlock(0));
  problem.AddParameterBlock(rotationBlock(1), 3);
  problem.AddParameterBlock(coeffBlock(0), 5);
  problem.SetParameterBlockConstant(coeffBlock(0));
  problem.AddParameterBlock(coeffBlock(1), 5);
  problem.SetParameterBlockConstant(coeffBlock(1));
}

void DualFisheyeProblem::setSolverOptions() {
  options.linear_solver_type = ceres::DENSE_SCHUR;
  options.max_num_iterations = 45;
  options.logging_type = ceres::SILENT;
  // These limits are tighter than the Ceres defaults, so the solve goes on until its progress is
  // minute or the 45 iterations are used up.
  options.function_tolerance = 1e-11;
  options.gradient_tolerance = 1e-11;
  options.parameter_tolerance = 1e-11;
}

void DualFisheyeProblem::buildProblems(int lensType, int version) {
  setParamBlocks();
  const double fov = static_cast<float>(vlq::Lens::getFov(lensType));
  skipped = 0;
  // Points pair up by position, so anything past the end of the shorter list has no partner and is
  // not counted as skipped.
  const size_t pairs = std::min(pointCountA(), pointCountB());
  for (size_t k = 0; k < pairs; ++k) {
    const double* a = &observedPointsA[2 * k];
    const double* b = &observedPointsB[2 * k];
    if (!raysAtStart(a, coeffBlock(0), intrincBlock(0), rotationBlock(0), b, coeffBlock(1),
                     intrincBlock(1), rotationBlock(1), fov)) {
      ++skipped;
      continue;
    }
    // The sizes follow the blocks below, which run differently from the multi-lens problem:
    // circle, polynomial and rotation of lens A, then the same for lens B.
    auto* cost = new ceres::AutoDiffCostFunction<SphereReprojResidual, 3, 3, 5, 3, 3, 5, 3>(
        new SphereReprojResidual(a, b, version, lensType, fov, 500.0));
    problem.AddResidualBlock(cost, new ceres::HuberLoss(1.0), intrincBlock(0), coeffBlock(0),
                             rotationBlock(0), intrincBlock(1), coeffBlock(1), rotationBlock(1));
  }
  if (skipped > 0) LOG(INFO) << skipped << " pairs left out: no ray at the start values.";
  setSolverOptions();
}

void DualFisheyeProblem::removeProblems() {
  for (double* block : {intrincBlock(0), intrincBlock(1), rotationBlock(0), rotationBlock(1),
                        coeffBlock(0), coeffBlock(1)}) {
    if (problem.HasParameterBlock(block)) problem.RemoveParameterBlock(block);
  }
}

// Unlike the multi-lens getter, this does not re-express the rotation relative to the first lens.
// Lens A was held constant, so it returns the rotation it started with.
template <typename T>
void DualFisheyeProblem::getOptimizedCamParams(int lens, tagFisheyeIntrincParams<T>& record,
                                               T* rotation) const {
  const double* circle = &intrincBlocks[3 * static_cast<size_t>(lens)];
  record.cx = static_cast<T>(circle[0]);
  record.cy = static_cast<T>(circle[1]);
  record.radius = static_cast<T>(circle[2]);
  for (int k = 0; k < 5; ++k) record.coeffs[k] = static_cast<T>(coeffBlocks[5 * lens + k]);
  for (int k = 0; k < 3; ++k) rotation[k] = static_cast<T>(-extrincBlocks[6 * lens + k]);
}

template <typename T>
void DualFisheyeProblem::getOptimizedLeftCamParams(tagFisheyeIntrincParams<T>& lens,
                                                   T* rotation) const {
  getOptimizedCamParams(0, lens, rotation);
}

template <typename T>
void DualFisheyeProblem::getOptimizedRightCamParams(tagFisheyeIntrincParams<T>& lens,
                                                    T* rotation) const {
  getOptimizedCamParams(1, lens, rotation);
}

// The template bodies are visible only in this file, so each type in use must be instantiated
// here. The helpers setCircles and getOptimizedCamParams need no entry, as the listed members pull
// them in.
#define HALVO_DUAL_PROBLEM_FOR(T)                                                              \
  template void DualFisheyeProblem::setInitalParams<T>(const tagFisheyeIntrincParams<T>&,      \
                                                       const tagFisheyeIntrincParams<T>&);     \
  template void DualFisheyeProblem::setInitalParams<T>(                                        \
      const tagFisheyeIntrincParams<T>&, const tagFisheyeIntrincParams<T>&,                    \
      const tagExtrincParams<T>&, const tagExtrincParams<T>&);                                 \
  template void DualFisheyeProblem::setAbservPairs<T>(const std::vector<cv::Point_<T>>&,       \
                                                      const std::vector<cv::Point_<T>>&);      \
  template void DualFisheyeProblem::setAbservPairs<T>(                                         \
      const std::vector<std::pair<cv::Point_<T>, cv::Point_<T>>>&);                            \
  template void DualFisheyeProblem::getOptimizedLeftCamParams<T>(tagFisheyeIntrincParams<T>&,  \
                                                                 T*) const;                    \
  template void DualFisheyeProblem::getOptimizedRightCamParams<T>(tagFisheyeIntrincParams<T>&, \
                                                                  T*) const;
HALVO_DUAL_PROBLEM_FOR(float)
HALVO_DUAL_PROBLEM_FOR(double)
#undef HALVO_DUAL_PROBLEM_FOR

template void MultiFisheyeProblem::setInitialExtrinc<float>(int,
                                                            const std::vector<tagExtrincParams<float>>&);
template void MultiFisheyeProblem::setInitialExtrinc<double>(
    int, const std::vector<tagExtrincParams<double>>&);
// A new member template, or a further scalar type, needs its own lines in this list; callers see
// only the declaration and would otherwise fail to link.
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
