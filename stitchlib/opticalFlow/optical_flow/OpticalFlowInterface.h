#pragma once
// Dense optical flow between two equally sized BGRA images.
//
// A flow field is CV_32FC2, the size of I0: channel 0 is dx, channel 1 dy, in
// pixels, so that I0 pixel (x, y) shows what I1 shows at (x + dx, y + dy).

#include <opencv2/core.hpp>

#include <string>

namespace vlq {
namespace optical_flow {

class OpticalFlowInterface {
 public:
  // Where the match of an I0 pixel is expected in I1.
  enum DirectionHint {
    UNKNOWN = 0,
    RIGHT = 1,  // +x
    DOWN = 2,   // +y
    LEFT = 3,   // -x
    UP = 4,     // -y
  };

  virtual ~OpticalFlowInterface() {}

  // I0, I1 and the previous images are CV_8UC4 (B, G, R, A); alpha 255 marks a
  // usable pixel. With an empty previousFlow the previous images are not read;
  // otherwise previousFlow is last frame's flow in the same direction and
  // previousI0/previousI1 are last frame's images (any size). `flow` is replaced
  // by a new matrix, so copies of its former value keep their data.
  // Inputs of the wrong type or size are logged and rejected with
  // std::invalid_argument.
  virtual void computeOpticalFlow(const cv::Mat& I0BGRA, const cv::Mat& I1BGRA,
                                  const cv::Mat& previousFlow, const cv::Mat& previousI0BGRA,
                                  const cv::Mat& previousI1BGRA, cv::Mat& flow,
                                  DirectionHint hint) = 0;
};

// "pixel_search_low" or "pixel_search_20" (exact, case included). The caller
// owns the result. Any other name throws the std::string
// "unrecognized flow algorithm name: <name>".
OpticalFlowInterface* makeOpticalFlowByName(const std::string& flowAlgName);

}  // namespace optical_flow
}  // namespace vlq
