#pragma once
// The optical flow of one seam, in both directions, as every seamless blender
// computes it: "pixel_search_20" between the two lenses' strips of the seam.

#include <opencv2/core.hpp>

namespace vlq::seam_flow {

// Three-channel strips are turned into four channels (alpha 255) in place.
// The flows are copied into flowLtoR and flowRtoL (into their pixels when
// they already have the strip's size and type, as views into a larger image).
void compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL);
// The same, starting from the previous frame's strips and flows.
void compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
             cv::Mat& prevLeft, cv::Mat& prevRight, const cv::Mat& prevFlowLtoR,
             const cv::Mat& prevFlowRtoL);

}  // namespace vlq::seam_flow
