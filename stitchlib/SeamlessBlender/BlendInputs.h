#pragma once
// Checks and preparations that every CPU blender implementation makes on its
// inputs and output before a blend. `who` starts every ERROR line.

#include <opencv2/core.hpp>
#include <vector>

namespace vlq::blend_inputs {

// An empty matrix switches the rotation off; one that is not a finite 3 x 3
// matrix switches it off with an ERROR. A float matrix is shared with the
// caller, any other depth converted to float.
void takeRotation(cv::InputArray given, cv::Mat& rotation, const char* who);

// One image of `type` (8-bit 3-channel or 16-bit 1-channel) per lens, in lens
// order, each of the size given to init, as continuous images (copied when
// they are not). With exactCount the vector must hold exactly lensCount
// images, otherwise at least that many (the rest are not used).
bool collectLensImages(cv::InputArray images, int lensCount, const std::vector<int>& inWidth,
                       const std::vector<int>& inHeight, bool exactCount, const char* who,
                       std::vector<cv::Mat>& lensImages, int type = CV_8UC3);

// The outWidth x outHeight region at outROI's corner (all zero: the whole
// output, remembered in outROI). An empty output, or one of the wrong type or
// too small for a region at the corner, is replaced by a fresh zero panorama;
// false (ERROR) when the region cannot lie inside the output. `type` is the
// panorama's pixel kind. With `fresh` given, a new panorama is left as
// allocated and *fresh says whether one was made: the caller then zeroes the
// pixels it does not write.
bool prepareRegion(cv::InputOutputArray output, cv::Rect& outROI, int outWidth, int outHeight,
                   const char* who, cv::Mat& region, int type = CV_8UC3, bool* fresh = nullptr);

}  // namespace vlq::blend_inputs
