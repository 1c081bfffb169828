#pragma once
// Pixel operations behind the generators' view synthesis.

#include <opencv2/core.hpp>

namespace vlq {
namespace optical_flow {
namespace SynthViewUtil {

// Warps `image` along a horizontal ramp of `flow`: none at the left column
// and all of it at the right one when t <= 0.5, the reverse when t > 0.5.
// Bicubic, zero outside.
cv::Mat generateSynthViewSimpleCvRemap(const cv::Mat& image, const cv::Mat& flow, double t);

// Merges two BGRA views: each fills the other's holes, and where both have
// colour they cross-fade over the middle half of the width. Only the two
// views are read: the floats and flows are not.
cv::Mat combineSynthViews(const cv::Mat& imageL, float, const cv::Mat& imageR, float,
                          const cv::Mat& flowLtoR, const cv::Mat& flowRtoL);

// Merges two lazily rendered views: by alpha where their colours agree, and in
// favour of the larger alpha-weighted flow magnitude where they disagree. The
// two ints are not read.
cv::Mat combineLazyViews(const cv::Mat& imageL, const cv::Mat& imageR, const cv::Mat& flowMagL,
                         const cv::Mat& flowMagR, int, int);

}  // namespace SynthViewUtil
}  // namespace optical_flow
}  // namespace vlq
