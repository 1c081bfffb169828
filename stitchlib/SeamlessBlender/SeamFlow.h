#pragma once
// The optical flow of one seam, in both directions, as every seamless blender
// computes it: "pixel_search_20" between the two lenses' strips of the seam.

#include <opencv2/core.hpp>

#include "opticalFlow/optical_flow/PixelSearchFlow.h"

namespace vlq {

class WorkerPool;

// One seam's flow for a blender's life. What the flow derives from a strip is
// made once per frame, shared by both directions and kept: a video frame's
// previous strips are the last frame's current ones, so when their bytes are
// those the kept data was made from, it is used instead of being made again.
class SeamFlow {
 public:
  // Three-channel strips are turned into four channels (alpha 255) in place.
  // The flows are copied into flowLtoR and flowRtoL (into their pixels when
  // they already have the strip's size and type, as views into a larger
  // image). The two directions run on `pool` (on two threads of their own
  // without one).
  void compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
               WorkerPool* pool = nullptr);
  // The same, starting from the previous frame's strips and flows.
  void compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
               cv::Mat& prevLeft, cv::Mat& prevRight, const cv::Mat& prevFlowLtoR,
               const cv::Mat& prevFlowRtoL, WorkerPool* pool = nullptr);
  // Forgets the kept strips.
  void reset();

 private:
  using Flow = optical_flow::PixelSearchFlow<false, 20>;
  struct Kept {
    cv::Mat left, right;  // own copies of the strips
    optical_flow::FlowImage leftImage, rightImage;
  };
  void prepare(const cv::Mat& left, const cv::Mat& right, WorkerPool* pool);
  void run(const cv::Mat& prevFlowLtoR, const cv::Mat& prevFlowRtoL,
           const std::vector<cv::Mat>& motion, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
           WorkerPool* pool);

  Flow flow;
  Kept current, previous;
};

namespace seam_flow {

// A SeamFlow for one call, keeping nothing.
void compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL);
void compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
             cv::Mat& prevLeft, cv::Mat& prevRight, const cv::Mat& prevFlowLtoR,
             const cv::Mat& prevFlowRtoL);

}  // namespace seam_flow
}  // namespace vlq
