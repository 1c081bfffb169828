#pragma once
// The rotation between two lenses that share a centre of projection, from
// pairs of matched rays, by OpenGV's rotation-only RANSAC: A[k] ~ R B[k] for
// the inliers, a pair counting as one when 1 - A[k].(R B[k]) < threshold
// (0.008 lets unit rays meet within about 7.25 degrees). The rotation vector
// of R comes back as a 3x1 CV_32F matrix. The model is the best sample's,
// not refitted to all inliers.
//
// Samples are drawn from a generator seeded by `seed`, the clock in whole
// seconds by default, so two calls in the same second draw alike.

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <vector>

using RansacSeedSource = std::function<unsigned int()>;

// Inlier indices in ascending order. Returns their count; 0, with nothing
// written, for fewer than 9 pairs or when RANSAC finds no model.
int RotationOnlyRansic(std::vector<cv::Point3f>& A, std::vector<cv::Point3f>& B,
                       std::vector<int>& inliers, cv::Mat& rotation, double threshold,
                       int maxIterations, const RansacSeedSource& seed = RansacSeedSource());

// mask is resized to the pair count (added entries 0) and 255 is set for
// every inlier. Same results and early returns as the index form.
int RotationOnlyRansic(std::vector<cv::Point3f>& A, std::vector<cv::Point3f>& B,
                       std::vector<uint8_t>& mask, cv::Mat& rotation, double threshold,
                       int maxIterations, const RansacSeedSource& seed = RansacSeedSource());

// Cuts A and B to the inlier pairs, in their input order. 0 on success, -1
// when RANSAC finds no model (also for fewer than two pairs).
int RotationOnlyRansic(std::vector<cv::Point3f>& A, std::vector<cv::Point3f>& B,
                       cv::Mat& rotation, double threshold, int maxIterations,
                       const RansacSeedSource& seed = RansacSeedSource());
