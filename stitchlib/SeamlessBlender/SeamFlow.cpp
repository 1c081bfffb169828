/*
 * Computes the optical flow between a seam's two strips in both directions, and carries the
 * prepared strips over from one call to the next. A call converts and checks its inputs, then
 * prepare moves the last strips to previous and fills current. With a previous flow given, a
 * motion pyramid is built from both sets, and run computes the two directions from current. The
 * order matters: run and the motion step read what prepare has just stored. Since current and
 * previous are members, calls on one SeamFlow must not overlap.
 */
#include "SeamlessBlender/SeamFlow.h"

#include <cstring>
#include <opencv2/imgproc.hpp>

#include "SeamlessBlender/PerIndexThreads.h"
#include "WorkerPool.h"

namespace vlq {

namespace {

// Only CV_8UC3 is converted; an image of another type passes through unchanged. The conversion
// gives the caller's Mat a new buffer, so a view stops pointing into its parent image.
void toBgra(cv::Mat& image) {
  if (image.type() == CV_8UC3) cv::cvtColor(image, image, cv::COLOR_BGR2BGRA);
}

template <typename Body>
void runTwo(WorkerPool* pool, const Body& body) {
  if (pool) {
    pool->run(2, body);
  } else {
    runPerIndex(2, body);
  }
}

// Rows are compared one at a time because a view's rows need not be adjacent in memory: 100
// four-byte pixels compare 400 bytes a row, leaving out the padding. An empty first image never
// matches, so a fresh or reset Kept is not reused.
bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || a.size() != b.size() || a.type() != b.type()) return false;
  const size_t rowBytes = a.cols * a.elemSize();
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) return false;
  }
  return true;
}

}  // namespace

void SeamFlow::reset() {
  current = Kept();
  previous = Kept();
}

// The clones are compared with the next call's previous strips, so they must not share pixels with
// a buffer the caller overwrites in between.
void SeamFlow::prepare(const cv::Mat& left, const cv::Mat& right, WorkerPool* pool) {
  // Whatever fails below leaves nothing kept that could pass for this frame.
  std::swap(previous, current);
  current = Kept();
  Kept made;
  runTwo(pool, [&](int side) {
    if (side == 0) {
      made.left = left.clone();
      made.leftImage = flow.prepareImage(made.left);
    } else {
      made.right = right.clone();
      made.rightImage = flow.prepareImage(made.right);
    }
  });
  // Reached only when both sides succeeded; after an exception current stays empty.
  current = std::move(made);
}

void SeamFlow::run(const cv::Mat& prevFlowLtoR, const cv::Mat& prevFlowRtoL,
                   const std::vector<cv::Mat>& motion, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
                   WorkerPool* pool) {
  cv::Mat ltor, rtol;
  runTwo(pool, [&](int direction) {
    if (direction == 0) {
      flow.computeOpticalFlow(current.leftImage, current.rightImage, prevFlowLtoR, motion, ltor,
                              optical_flow::OpticalFlowInterface::LEFT);
    } else {
      flow.computeOpticalFlow(current.rightImage, current.leftImage, prevFlowRtoL, motion, rtol,
                              optical_flow::OpticalFlowInterface::RIGHT);
    }
  });
  // Copied only after both directions have finished, so an output sharing pixels with a previous
  // flow is not overwritten while that flow is still being read.
  ltor.copyTo(flowLtoR);
  rtol.copyTo(flowRtoL);
}

void SeamFlow::compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
                       WorkerPool* pool) {
  toBgra(left);
  toBgra(right);
  const cv::Mat none;
  // Checked in both directions before prepare, so an exception here leaves the kept strips as they
  // were.
  flow.checkInputs(left, right, none, none, none);
  flow.checkInputs(right, left, none, none, none);
  prepare(left, right, pool);
  run(none, none, {}, flowLtoR, flowRtoL, pool);
}

void SeamFlow::compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
                       cv::Mat& prevLeft, cv::Mat& prevRight, const cv::Mat& prevFlowLtoR,
                       const cv::Mat& prevFlowRtoL, WorkerPool* pool) {
  toBgra(left);
  toBgra(right);
  toBgra(prevLeft);
  toBgra(prevRight);
  flow.checkInputs(left, right, prevFlowLtoR, prevLeft, prevRight);
  flow.checkInputs(right, left, prevFlowRtoL, prevRight, prevLeft);
  prepare(left, right, pool);
  std::vector<cv::Mat> motion;
  // One previous flow is enough to need motion, which both directions share; with neither, it
  // stays empty and the previous strips are not prepared.
  if (!prevFlowLtoR.empty() || !prevFlowRtoL.empty()) {
    // The last call's strips serve as this frame's previous ones only where
    // they have the same bytes (and so the same size).
    const cv::Size working = current.leftImage.small.size();
    optical_flow::FlowImage prevLeftImage, prevRightImage;
    if (sameBytes(previous.left, prevLeft)) {
      prevLeftImage = previous.leftImage;
    } else {
      // Prepared at the current strip's working size, so that both frames enter the motion pyramid
      // at one scale.
      prevLeftImage = flow.prepareImage(prevLeft, false, working);
    }
    if (sameBytes(previous.right, prevRight)) {
      prevRightImage = previous.rightImage;
    } else {
      prevRightImage = flow.prepareImage(prevRight, false, working);
    }
    motion = flow.motionPyramid(current.leftImage, prevLeftImage, current.rightImage,
                                prevRightImage);
  }
  // The motion is done with the older strips, so they are released before the flows run; current
  // stays for the next call.
  previous = Kept();
  run(prevFlowLtoR, prevFlowRtoL, motion, flowLtoR, flowRtoL, pool);
}

namespace seam_flow {

void compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL) {
  SeamFlow().compute(left, right, flowLtoR, flowRtoL);
}

// A new SeamFlow has nothing kept, so previous strips that are needed are prepared from the
// arguments.
void compute(cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
             cv::Mat& prevLeft, cv::Mat& prevRight, const cv::Mat& prevFlowLtoR,
             const cv::Mat& prevFlowRtoL) {
  SeamFlow().compute(left, right, flowLtoR, flowRtoL, prevLeft, prevRight, prevFlowLtoR,
                     prevFlowRtoL);
}

}  // namespace seam_flow
}  // namespace vlq
