#pragma once
// Weighted sum of remapped lens images: each channel of the result is
// sum_i images[i] * alphas[i], accumulated in float in list order and
// truncated toward zero (saturated to 0..255 should the weights sum above one).

#include <opencv2/core.hpp>
#include <vector>

namespace vlq {

// images: 8-bit three-channel; alphas: one-channel float, one per image and of
// the same size. Lists that do not fit that (empty, different lengths, sizes
// or types) give an ERROR and an empty result.
cv::Mat alphaBlend(std::vector<cv::Mat>& images, std::vector<cv::Mat>& alphas);

}  // namespace vlq
