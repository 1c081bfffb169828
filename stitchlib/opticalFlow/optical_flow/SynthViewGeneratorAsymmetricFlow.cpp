#include "opticalFlow/optical_flow/SynthViewGeneratorAsymmetricFlow.h"

#include <exception>
#include <memory>
#include <thread>

#include "opticalFlow/optical_flow/OpticalFlowInterface.h"

namespace vlq {
namespace optical_flow {

SynthViewGeneratorAsymmetricFlow::SynthViewGeneratorAsymmetricFlow(const std::string& flowAlgName)
    : flowAlgorithmName(flowAlgName) {}

void SynthViewGeneratorAsymmetricFlow::prepare(const cv::Mat& imageL, const cv::Mat& imageR,
                                               const cv::Mat& prevFlowLtoR,
                                               const cv::Mat& prevFlowRtoL,
                                               const cv::Mat& prevImageL,
                                               const cv::Mat& prevImageR) {
  // Own copies, so the caller may reuse its buffers once we return.
  this->imageL = imageL.clone();
  this->imageR = imageR.clone();

  // Both directions share one flow object; it keeps no per-call state.
  std::unique_ptr<OpticalFlowInterface> flowAlg(makeOpticalFlowByName(flowAlgorithmName));

  // An exception must not escape a thread (that would end the process): keep
  // it and rethrow once both directions have finished.
  std::exception_ptr failureLtoR, failureRtoL;
  std::thread threadLtoR([&] {
    try {
      flowAlg->computeOpticalFlow(this->imageL, this->imageR, prevFlowLtoR, prevImageL,
                                  prevImageR, flowLtoR, OpticalFlowInterface::LEFT);
    } catch (...) {
      failureLtoR = std::current_exception();
    }
  });
  // If the second thread cannot be started, the first must still be joined:
  // destroying a running std::thread ends the process.
  std::thread threadRtoL;
  try {
    threadRtoL = std::thread([&] {
      try {
        flowAlg->computeOpticalFlow(this->imageR, this->imageL, prevFlowRtoL, prevImageR,
                                    prevImageL, flowRtoL, OpticalFlowInterface::RIGHT);
      } catch (...) {
        failureRtoL = std::current_exception();
      }
    });
  } catch (...) {
    threadLtoR.join();
    throw;
  }
  threadLtoR.join();
  threadRtoL.join();
  if (failureLtoR) std::rethrow_exception(failureLtoR);
  if (failureRtoL) std::rethrow_exception(failureRtoL);
}

}  // namespace optical_flow
}  // namespace vlq
