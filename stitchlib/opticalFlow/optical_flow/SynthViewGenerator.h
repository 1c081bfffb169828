#pragma once
// Flow-pair generators: take the two overlapping images of a seam (left and
// right), compute the flow in both directions, and offer view synthesis from
// the images and their flows.

#include <opencv2/core.hpp>

#include <utility>
#include <vector>

namespace vlq {
namespace optical_flow {

// Warp tables for lazy rendering, indexed [column x][row y]. Each point holds
// a source position (x, y, in pixels of the prepared images) and the fraction
// t of the flow to apply there.
struct LazySynthViewBuffer {
  using WarpTable = std::vector<std::vector<cv::Point3f>>;

  int width = 0;
  int height = 0;
  WarpTable firstWarp;
  WarpTable secondWarp;
};

class SynthViewGenerator {
 public:
  virtual ~SynthViewGenerator() {}

  // Images are CV_8UC4 BGRA of equal size. A non-empty previous flow (last
  // frame's, same direction) turns on the temporal prior for that direction,
  // which then also reads both previous images.
  virtual void prepare(const cv::Mat& imageL, const cv::Mat& imageR,
                       const cv::Mat& prevFlowLtoR, const cv::Mat& prevFlowRtoL,
                       const cv::Mat& prevImageL, const cv::Mat& prevImageR) = 0;

  // Still images: no temporal prior.
  void prepare(const cv::Mat& imageL, const cv::Mat& imageR);

  // The view between the two images, and its halves warped from each side.
  virtual void generateSynthView(double shiftFromL, cv::Mat& outSynthView,
                                 cv::Mat& outSynthViewFromL, cv::Mat& outSynthViewFromR) = 0;

  // Renders `srcImage` through `warp` (width x height), moving each sample a
  // fraction of `flow` along; returns the view (CV_8UC4) and the flow magnitude
  // at each pixel (CV_32F).
  virtual std::pair<cv::Mat, cv::Mat> renderLazySynthView(
      int width, int height, const LazySynthViewBuffer::WarpTable& warp,
      const cv::Mat& srcImage, const cv::Mat& flow, bool invertT) = 0;

  // The views rendered through `firstWarp` and through `secondWarp`. The two
  // ints are not read.
  virtual std::pair<cv::Mat, cv::Mat> combineLazySynthViews(const LazySynthViewBuffer& buffer,
                                                            int, int) = 0;

  // Share pixel data with the generator's flows; a later prepare gives the
  // generator new matrices, so an earlier copy keeps the earlier flow.
  virtual cv::Mat getFlowLtoR() = 0;
  virtual cv::Mat getFlowRtoL() = 0;
};

}  // namespace optical_flow
}  // namespace vlq
