#pragma once
// One bundle adjustment of a six-lens rig: refines every lens's circle and
// rotation (relative to lens 0) from the matches, in place. 0 when the solve
// ran (the iteration limit counts as success), -2 when the solver failed (the
// records are then untouched). Record lists that do not hold one entry per
// lens throw cv::Exception (StsVecLengthErr); only six lenses are supported.

#include <opencv2/core.hpp>
#include <vector>

#include "AutoCalib/CameraParams.h"

int MultiFisheyeBAOptimize_with_SphereReproj(
    std::vector<tagFisheyeIntrincParams<float>>& lenses, std::vector<tagExtrincParams<float>>& poses,
    const std::vector<std::vector<cv::Point_<float>>>& points,
    const std::vector<std::vector<cv::DMatch>>& matches);
