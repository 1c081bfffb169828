#pragma once
// Where two overlapping colour images meet: a 4-connected max-flow cut over a
// rectangle of their overlap. Each image comes with an 8-bit mask of the pixels
// it may supply; the cut clears from each mask the pixels it gave to the other
// image.

#include <opencv2/core.hpp>
#include <opencv2/imgproc/detail/gcgraph.hpp>

// img1 and img2: CV_8UC3 or CV_32FC3, both of one depth; tl1 and tl2 their
// top-left corners in a common frame; roi the part of that frame searched;
// mask1 and mask2: CV_8UC1 of their image's size, rewritten in place. Rectangle
// pixels outside an image enter the graph as black, unmasked pixels; positions
// outside either mask are not written back. Unusable images or masks: ERROR,
// masks unchanged.
void GCColor_find_seam(const cv::Mat& img1, const cv::Mat& img2, cv::Point tl1, cv::Point tl2,
                       cv::Rect roi, cv::Mat& mask1, cv::Mat& mask2);

// One vertex per pixel (row-major) tied to the source where mask1 is set and to
// the sink where mask2 is set, then every 4-neighbour edge weighted by the
// colour difference, a position factor (1 at the middle column, 1.2 at the
// sides) and `penalty` where a mask is empty. Images CV_32FC3 of one size.
void setGraphWeightsColor(const cv::Mat& img1, const cv::Mat& img2, const cv::Mat& mask1,
                          const cv::Mat& mask2, cv::detail::GCGraph<float>& graph,
                          float terminalWeight, float penalty);

// The same with edges normalised by the images' gradients (CV_32FC1 each) and
// no position factor.
void setGraphWeightsColorGrad(const cv::Mat& img1, const cv::Mat& img2, const cv::Mat& dx1,
                              const cv::Mat& dx2, const cv::Mat& dy1, const cv::Mat& dy2,
                              const cv::Mat& mask1, const cv::Mat& mask2,
                              cv::detail::GCGraph<float>& graph, float terminalWeight,
                              float penalty);
