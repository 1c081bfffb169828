/*
 * Routes the two-image prepare to the subclass's six-matrix override, with empty matrices as the
 * history.
 */
#include "opticalFlow/optical_flow/SynthViewGenerator.h"

namespace vlq {
namespace optical_flow {

void SynthViewGenerator::prepare(const cv::Mat& imageL, const cv::Mat& imageR) {
  prepare(imageL, imageR, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat());
}

}  // namespace optical_flow
}  // namespace vlq
