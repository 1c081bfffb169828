#pragma once
// Bundle adjustment of a rig of lenses that share a centre: every match
// should look along one direction of the rig from both of its lenses. Each
// lens has its circle (cx, cy, radius) and its rotation free; lens 0's
// rotation and the lens polynomial shared by all lenses stay fixed.
//
// Rotation blocks hold the negated pose vector: the block's rotation takes a
// ray from the lens frame into the rig frame.
//
// The problem keeps plain pointers into its blocks and point lists, so none of
// them may be resized between buildProblems and the end of solving.

#include <ceres/ceres.h>

#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "AutoCalib/CameraParams.h"
#include "AutoCalib/FisheyeCoorToRay.h"

// The weighted difference of the two unit rays of a match. Blocks: lens A's
// (cx, cy, radius), lens A's rotation, lens B's circle, lens B's rotation,
// the five polynomial coefficients.
struct SphereReprojResidual {
  SphereReprojResidual(const double* pointA, const double* pointB, int version, int lensType,
                       double fov, double weight = 500.0)
      : pointA(pointA), pointB(pointB), version(version), lensType(lensType), fov(fov),
        weight(weight) {}

  template <typename T>
  bool operator()(const T* intrincA, const T* rotationA, const T* intrincB, const T* rotationB,
                  const T* coeffs, T* residual) const {
    return (*this)(intrincA, coeffs, rotationA, intrincB, coeffs, rotationB, residual);
  }

  // Two-lens form: each lens brings its own polynomial. Blocks: lens A's
  // circle, polynomial and rotation, then lens B's.
  template <typename T>
  bool operator()(const T* intrincA, const T* coeffsA, const T* rotationA, const T* intrincB,
                  const T* coeffsB, const T* rotationB, T* residual) const {
    const T a[2] = {T(pointA[0]), T(pointA[1])};
    const T b[2] = {T(pointB[0]), T(pointB[1])};
    T rayA[3];
    T rayB[3];
    ceres::FisheyeCoorToRay(a, coeffsA, intrincA, rotationA, rayA, T(fov));
    ceres::FisheyeCoorToRay(b, coeffsB, intrincB, rotationB, rayB, T(fov));
    for (int k = 0; k < 3; ++k) residual[k] = (rayA[k] - rayB[k]) * weight;
    return true;
  }

  const double* pointA;  // x, y in lens A's image; read at every evaluation
  const double* pointB;
  int version;   // carried
  int lensType;  // carried
  double fov;    // full field of view, degrees
  double weight;
};

class MultiFisheyeProblem {
 public:
  MultiFisheyeProblem();

  // Sets the lens count and the rotation blocks from the poses. Throws
  // cv::Exception (StsVecLengthErr) when there are not n poses.
  template <typename T>
  void setInitialExtrinc(int n, const std::vector<tagExtrincParams<T>>& poses);
  // Circles from every record, the polynomial from record 0. Throws
  // cv::Exception (StsVecLengthErr) unless there is one record per lens.
  template <typename T>
  void setInitialParams(const std::vector<tagFisheyeIntrincParams<T>>& lenses);
  // Points per lens (pixels) and matches per lens: queryIdx in this lens,
  // trainIdx in lens imgIdx (-1: dropped).
  template <typename T>
  void setAbervDatas(const std::vector<std::vector<cv::Point_<T>>>& points,
                     const std::vector<std::vector<cv::DMatch>>& matches);
  // Blocks, one residual per kept match, solver options. A match whose rays
  // are not finite at the start values (a point outside its circle) is left
  // out and counted in an INFO line.
  void buildProblems(int lensType, int version);
  void setParamBlocks();
  void setSolverOptions();
  void removeProblems();
  // Lens i's circle and polynomial into the record; its rotation, relative to
  // lens 0's start rotation, into axisAngle.
  template <typename T>
  void getOptimizedCamParams(int i, tagFisheyeIntrincParams<T>& lens, T* axisAngle) const;
  // Start rotations of a ring of n lenses, optical axes 60 degrees apart in the
  // rig's x-y plane.
  void setCameraNum(int n, int lensType, int version);

  ceres::Problem& getProblem() { return problem; }
  ceres::Solver::Options& getOptions() { return options; }
  // Matches left out by buildProblems.
  int skippedMatches() const { return skipped; }
  // After solving: per lens, how far (degrees, one standard deviation) its
  // rotation may be from the true one, from the adjustment's information
  // about the blocks with every pair's matches weighted by their own spread
  // after the fit. Lens 0 (the anchor) 0; infinite when the matches leave a
  // rotation or circle free.
  std::vector<double> predictedRotationErrors();

 private:
  double* rotationBlock(int i) { return &extrincBlocks[6 * i]; }
  double* intrincBlock(int i) { return &intrincBlocks[3 * i]; }

  int cameraNum = 0;
  int version = 0;
  int lensType = 0;
  std::vector<double> intrincBlocks;  // cx, cy, radius per lens
  std::vector<double> extrincBlocks;  // rotation vector, then 3 unused, per lens
  std::vector<double> coeffBlock;     // c0..c4
  std::vector<std::vector<double>> observedPoints;
  std::vector<std::vector<cv::DMatch>> matches;
  ceres::Problem problem;
  ceres::Solver::Options options;
  int skipped = 0;
  std::vector<ceres::ResidualBlockId> residualIds;  // one per match handed to the solver
  std::vector<std::pair<int, int>> residualPairs;   // its two lenses
};

// Bundle adjustment of two back-to-back lenses from point pairs (point k of
// lens A with point k of lens B). Both circles and lens B's rotation are
// free; lens A's rotation and both polynomials (lens A type's, taken from
// the lens table, not the records) stay fixed. Same rotation convention and
// pointer invariant as MultiFisheyeProblem.
class DualFisheyeProblem {
 public:
  DualFisheyeProblem();

  // Start rotations: lens A none, lens B the half turn about x.
  template <typename T>
  void setInitalParams(const tagFisheyeIntrincParams<T>& lensA,
                       const tagFisheyeIntrincParams<T>& lensB);
  // Start rotations from the poses.
  template <typename T>
  void setInitalParams(const tagFisheyeIntrincParams<T>& lensA,
                       const tagFisheyeIntrincParams<T>& lensB, const tagExtrincParams<T>& poseA,
                       const tagExtrincParams<T>& poseB);
  template <typename T>
  void setAbservPairs(const std::vector<cv::Point_<T>>& pointsA,
                      const std::vector<cv::Point_<T>>& pointsB);
  template <typename T>
  void setAbservPairs(const std::vector<std::pair<cv::Point_<T>, cv::Point_<T>>>& pairs);
  // Blocks, one residual per pair, solver options. Pairs run over lens A's
  // points and stop where lens B's end; a pair without rays at the start
  // values is left out and counted in an INFO line.
  void buildProblems(int lensType, int version);
  void setParamBlocks();
  void setSolverOptions();
  void removeProblems();
  // Circle, polynomial and rotation vector (the record's convention) of lens
  // A or B.
  template <typename T>
  void getOptimizedLeftCamParams(tagFisheyeIntrincParams<T>& lens, T* rotation) const;
  template <typename T>
  void getOptimizedRightCamParams(tagFisheyeIntrincParams<T>& lens, T* rotation) const;

  ceres::Problem& getProblem() { return problem; }
  ceres::Solver::Options& getOptions() { return options; }
  size_t pointCountA() const { return observedPointsA.size() / 2; }
  size_t pointCountB() const { return observedPointsB.size() / 2; }
  // Pairs left out by buildProblems.
  int skippedPairs() const { return skipped; }

 private:
  template <typename T>
  void setCircles(const tagFisheyeIntrincParams<T>& lensA, const tagFisheyeIntrincParams<T>& lensB);
  template <typename T>
  void getOptimizedCamParams(int lens, tagFisheyeIntrincParams<T>& record, T* rotation) const;
  double* intrincBlock(int i) { return &intrincBlocks[3 * i]; }
  double* rotationBlock(int i) { return &extrincBlocks[6 * i]; }
  double* coeffBlock(int i) { return &coeffBlocks[5 * i]; }

  std::vector<double> observedPointsA;  // x0, y0, x1, y1, ...
  std::vector<double> observedPointsB;
  std::vector<double> intrincBlocks;  // cx, cy, radius of A, then of B
  std::vector<double> extrincBlocks;  // rotation vector, then 3 unused, of A, then of B
  std::vector<double> coeffBlocks;    // c0..c4 of A, then of B
  int cameraNum = 2;
  ceres::Problem problem;
  ceres::Solver::Options options;
  int skipped = 0;
};
