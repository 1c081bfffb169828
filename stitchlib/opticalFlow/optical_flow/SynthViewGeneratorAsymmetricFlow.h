#pragma once
// The generator the seamless blenders use, one per seam and frame:
//
//   SynthViewGeneratorAsymmetricFlow generator("pixel_search_20");
//   generator.prepare(leftBGRA, rightBGRA);  // or the six-matrix form for video
//   cv::Mat lToR = generator.getFlowLtoR(), rToL = generator.getFlowRtoL();
//
// prepare computes both directions at once on two threads and returns when
// both are done; the left-to-right flow searches its seed towards smaller x,
// the right-to-left one towards larger x.

#include <string>

#include "opticalFlow/optical_flow/SynthViewGeneratorLazyFlow.h"

namespace vlq {
namespace optical_flow {

class SynthViewGeneratorAsymmetricFlow : public SynthViewGeneratorLazyFlow {
 public:
  using SynthViewGenerator::prepare;

  explicit SynthViewGeneratorAsymmetricFlow(const std::string& flowAlgName);

  // Throws the factory's string for an unknown algorithm name (after the
  // images were copied, with the flows untouched); a flow computation that
  // rejects its inputs has its exception rethrown here once both threads ended.
  void prepare(const cv::Mat& imageL, const cv::Mat& imageR, const cv::Mat& prevFlowLtoR,
               const cv::Mat& prevFlowRtoL, const cv::Mat& prevImageL,
               const cv::Mat& prevImageR) override;

 protected:
  std::string flowAlgorithmName;
};

}  // namespace optical_flow
}  // namespace vlq
