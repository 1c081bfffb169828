#pragma once
// The generator state (deep copies of both images and both flows) and the
// synthesis operations on it; subclasses decide how the flows are computed.

#include "opticalFlow/optical_flow/SynthViewGenerator.h"

namespace vlq {
namespace optical_flow {

class SynthViewGeneratorLazyFlow : public SynthViewGenerator {
 public:
  using SynthViewGenerator::prepare;

  ~SynthViewGeneratorLazyFlow() override;

  void generateSynthView(double shiftFromL, cv::Mat& outSynthView, cv::Mat& outSynthViewFromL,
                         cv::Mat& outSynthViewFromR) override;
  std::pair<cv::Mat, cv::Mat> renderLazySynthView(int width, int height,
                                                  const LazySynthViewBuffer::WarpTable& warp,
                                                  const cv::Mat& srcImage, const cv::Mat& flow,
                                                  bool invertT) override;
  std::pair<cv::Mat, cv::Mat> combineLazySynthViews(const LazySynthViewBuffer& buffer, int,
                                                    int) override;
  cv::Mat getFlowLtoR() override { return flowLtoR; }
  cv::Mat getFlowRtoL() override { return flowRtoL; }

 protected:
  cv::Mat imageL;
  cv::Mat imageR;
  cv::Mat flowLtoR;
  cv::Mat flowRtoL;
};

}  // namespace optical_flow
}  // namespace vlq
