#include "SeamlessBlender/SeamFlow.h"

#include <memory>
#include <opencv2/imgproc.hpp>

#include "opticalFlow/optical_flow/SynthViewGeneratorAsymmetricFlow.h"

namespace vlq::seam_flow {

namespace {

void toBgra(cv::Mat& image) {
  if (image.type() == CV_8UC3) cv::cvtColor(image, image, cv::COLOR_BGR2BGRA);
}

}  // namespace

void compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL) {
  auto generator =
      std::make_unique<optical_flow::SynthViewGeneratorAsymmetricFlow>("pixel_search_20");
  toBgra(left);
  toBgra(right);
  generator->prepare(left, right);
  generator->getFlowLtoR().copyTo(flowLtoR);
  generator->getFlowRtoL().copyTo(flowRtoL);
}

void compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
             cv::Mat& prevLeft, cv::Mat& prevRight, const cv::Mat& prevFlowLtoR,
             const cv::Mat& prevFlowRtoL) {
  auto generator =
      std::make_unique<optical_flow::SynthViewGeneratorAsymmetricFlow>("pixel_search_20");
  toBgra(left);
  toBgra(right);
  toBgra(prevLeft);
  toBgra(prevRight);
  generator->prepare(left, right, prevFlowLtoR, prevFlowRtoL, prevLeft, prevRight);
  generator->getFlowLtoR().copyTo(flowLtoR);
  generator->getFlowRtoL().copyTo(flowRtoL);
}

}  // namespace vlq::seam_flow
