#pragma once
// One bundle adjustment of a six-lens rig: refines every lens's circle and
// rotation (relative to lens 0) from the matches, in place. 0 when the solve
// ran (the iteration limit counts as success), -2 when the solver failed (the
// records are then untouched). Record lists that do not hold one entry per
// lens throw cv::Exception (StsVecLengthErr); only six lenses are supported.
// `predictedDegrees`, when given, gets per lens the predicted error of its
// rotation after a solve that ran (MultiFisheyeProblem::predictedRotationErrors).

#include <opencv2/core.hpp>
#include <vector>

#include "AutoCalib/CameraParams.h"

int MultiFisheyeBAOptimize_with_SphereReproj(
    std::vector<tagFisheyeIntrincParams<float>>& lenses, std::vector<tagExtrincParams<float>>& poses,
    const std::vector<std::vector<cv::Point_<float>>>& points,
    const std::vector<std::vector<cv::DMatch>>& matches,
    std::vector<double>* predictedDegrees = nullptr);

// Two back-to-back lenses from point pairs (point k of A with point k of B):
// both circles and lens B's rotation are refined, lens A's rotation stays.
// On success the solver's reports go to standard output, both records take
// lens A type's polynomial, the poses their rotations with zero translations,
// and the result is 0. -2 when the solver failed or lens B has fewer points
// than lens A (an ERROR line); the records are then untouched.
int DualFisheyeBAOptimize_with_SphereReproj(tagFisheyeIntrincParams<float>& lensA,
                                            tagFisheyeIntrincParams<float>& lensB,
                                            tagExtrincParams<float>& poseA,
                                            tagExtrincParams<float>& poseB,
                                            const std::vector<cv::Point_<float>>& pointsA,
                                            const std::vector<cv::Point_<float>>& pointsB);
