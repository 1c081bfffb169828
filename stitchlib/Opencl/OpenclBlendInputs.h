#pragma once
// Checks of what callers hand to the OpenCL blenders.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace vlq::opencl_vlq {

// A packed finite 3 x 3 float UMat is shared (later writes by the caller reach
// the next blend); anything else is checked and converted on the host and
// uploaded. Empty, or not a finite 3 x 3 matrix (ERROR): no rotation.
void takeDeviceRotation(cv::InputArray given, cv::UMat& rotation, const char* who);

// The blend kernels bind six images: an init needs a usable six-lens offset,
// a size and a lens record per lens, and one input size of at least 2 x 2.
// False with an ERROR.
bool checkSixLensInit(const char* who, int circleNum, const std::string& offsetString,
                      const std::vector<int>& inWidth, const std::vector<int>& inHeight,
                      size_t lensRecords);

// Exactly lensCount 8-bit BGR images (UMat or Mat) of the init sizes, as
// packed device images (copied when they are not). False with an ERROR.
bool collectDeviceImages(cv::InputArray images, int lensCount, const std::vector<int>& inWidth,
                         const std::vector<int>& inHeight, const char* who,
                         std::vector<cv::UMat>& lensImages);

}  // namespace vlq::opencl_vlq
