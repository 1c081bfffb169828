/*
 * Synthesises views between the two stored images from their flows, all four of which a subclass's
 * prepare must have filled first. Both paths warp backwards: an output pixel looks up its source
 * at a position plus part of a flow, so imageL is paired with flowRtoL, whose vectors lead into
 * imageL, and imageR with flowLtoR. SynthViewUtil then blends the two warped halves.
 */
#include "opticalFlow/optical_flow/SynthViewGeneratorLazyFlow.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "opticalFlow/optical_flow/SynthViewUtil.h"

namespace vlq {
namespace optical_flow {

// Drops only this object's references; a flow handed out by a getter shares the counted data and
// stays valid.
SynthViewGeneratorLazyFlow::~SynthViewGeneratorLazyFlow() {
  imageL.release();
  imageR.release();
  flowLtoR.release();
  flowRtoL.release();
}

void SynthViewGeneratorLazyFlow::generateSynthView(double shiftFromL, cv::Mat& outSynthView,
                                                   cv::Mat& outSynthViewFromL,
                                                   cv::Mat& outSynthViewFromR) {
  // The two shifts add up to one: at 0.3 the left image applies a flow share that rises with x,
  // while the right image, at 0.7, applies a falling one.
  outSynthViewFromL = SynthViewUtil::generateSynthViewSimpleCvRemap(imageL, flowRtoL, shiftFromL);
  outSynthViewFromR =
      SynthViewUtil::generateSynthViewSimpleCvRemap(imageR, flowLtoR, 1.0 - shiftFromL);
  outSynthView = SynthViewUtil::combineSynthViews(outSynthViewFromL, float(shiftFromL),
                                                  outSynthViewFromR, float(1.0 - shiftFromL),
                                                  flowLtoR, flowRtoL);
}

std::pair<cv::Mat, cv::Mat> SynthViewGeneratorLazyFlow::renderLazySynthView(
    int width, int height, const LazySynthViewBuffer::WarpTable& warp, const cv::Mat& srcImage,
    const cv::Mat& flow, bool invertT) {
  cv::Mat warpPositions(height, width, CV_32FC2);
  for (int y = 0; y < height; ++y) {
    cv::Point2f* row = warpPositions.ptr<cv::Point2f>(y);
    for (int x = 0; x < width; ++x) row[x] = cv::Point2f(warp[x][y].x, warp[x][y].y);
  }
  // The flow sampled where each output pixel comes from.
  cv::Mat sampledFlow;
  // Flow vectors lie on the source grid, so they are fetched at the warped position, not at (x,
  // y); positions outside it read zero flow.
  cv::remap(flow, sampledFlow, warpPositions, cv::noArray(), cv::INTER_CUBIC,
            cv::BORDER_CONSTANT, cv::Scalar(0, 0));

  cv::Mat fraction(height, width, CV_32F);
  cv::Mat flowedPositions(height, width, CV_32FC2);
  for (int y = 0; y < height; ++y) {
    const cv::Point2f* position = warpPositions.ptr<cv::Point2f>(y);
    const cv::Point2f* f = sampledFlow.ptr<cv::Point2f>(y);
    float* t = fraction.ptr<float>(y);
    cv::Point2f* out = flowedPositions.ptr<cv::Point2f>(y);
    for (int x = 0; x < width; ++x) {
      // For z = 0.25 the left image applies a quarter of its flow and the right one, inverted,
      // three quarters, so they meet at the same intermediate view.
      t[x] = invertT ? 1.0f - warp[x][y].z : warp[x][y].z;
      out[x] = cv::Point2f(position[x].x + t[x] * f[x].x, position[x].y + t[x] * f[x].y);
    }
  }
  cv::Mat view;
  cv::remap(srcImage, view, flowedPositions, cv::noArray(), cv::INTER_CUBIC, cv::BORDER_CONSTANT,
            cv::Scalar(0, 0, 0, 0));

  cv::Mat magnitude(view.size(), CV_32F);
  for (int y = 0; y < height; ++y) {
    cv::Vec4b* v = view.ptr<cv::Vec4b>(y);
    const float* t = fraction.ptr<float>(y);
    const cv::Point2f* f = sampledFlow.ptr<cv::Point2f>(y);
    float* m = magnitude.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      // Alpha becomes the blend weight, smaller the further the image moved: with z = 0.25 and
      // opaque sources, 191 for the left and 63 for the right.
      v[x][3] = cv::saturate_cast<uchar>(static_cast<int>(float(v[x][3]) * (1.0f - t[x])));
      // Length of the whole flow vector, not of the fraction applied.
      m[x] = std::sqrt(f[x].x * f[x].x + f[x].y * f[x].y);
    }
  }
  return std::make_pair(view, magnitude);
}

std::pair<cv::Mat, cv::Mat> SynthViewGeneratorLazyFlow::combineLazySynthViews(
    const LazySynthViewBuffer& buffer, int, int) {
  const auto first =
      renderLazySynthView(buffer.width, buffer.height, buffer.firstWarp, imageL, flowRtoL, false);
  const auto firstInverse =
      renderLazySynthView(buffer.width, buffer.height, buffer.firstWarp, imageR, flowLtoR, true);
  const auto second =
      renderLazySynthView(buffer.width, buffer.height, buffer.secondWarp, imageL, flowRtoL, false);
  const auto secondInverse =
      renderLazySynthView(buffer.width, buffer.height, buffer.secondWarp, imageR, flowLtoR, true);
  return std::make_pair(SynthViewUtil::combineLazyViews(first.first, firstInverse.first,
                                                        first.second, firstInverse.second, 0, 0),
                        SynthViewUtil::combineLazyViews(second.first, secondInverse.first,
                                                        second.second, secondInverse.second, 0,
                                                        0));
}

}  // namespace optical_flow
}  // namespace vlq
