#pragma once
// Coarse-to-fine pixel-search flow: on a pyramid (ratio 0.9) built at half the
// input resolution, each level propagates good displacements from neighbours,
// takes one gradient-descent step on a gradient-matching error, median-filters
// the field and diffuses it into low-alpha pixels. An optional temporal prior
// blends in last frame's flow where the scene did not change.
//
// Two instances exist: PixelSearchFlow<false, 0> ("pixel_search_low") and
// PixelSearchFlow<false, 20> ("pixel_search_20"); the latter seeds the
// coarsest level with a brute-force search in the hinted direction. The bool is
// false in both. Definitions and both instantiations live in the .cpp.
//
// The object holds only constants, so one object may serve concurrent calls.

#include <opencv2/core.hpp>

#include <vector>

#include "opticalFlow/optical_flow/OpticalFlowInterface.h"

namespace vlq {
namespace optical_flow {

// What the flow derives from one image alone. Both directions of a pair read
// the same, and a video frame's images are the next frame's previous ones, so
// a caller that keeps it makes it once per image.
struct FlowImage {
  cv::Size size;                       // of the image it was made from
  cv::Mat small;                       // BGRA at the working size
  std::vector<cv::Mat> grey, alpha;    // pyramids, finest first
  std::vector<cv::Mat> gradX, gradY;   // of each grey level, blurred
};

template <bool kReserved, int kInitialSearch>
class PixelSearchFlow : public OpticalFlowInterface {
 public:
  // Whether the directional seed of the coarsest level runs (for hints 1 to 4).
  static constexpr bool kUsesInitialSearch = kInitialSearch != 0;

  const float levelScale;
  const float smoothnessWeight;
  const float verticalFlowWeight;
  const float horizontalFlowWeight;
  const float descentStep;
  const float workingScale;

  PixelSearchFlow();
  ~PixelSearchFlow() override {}

  void computeOpticalFlow(const cv::Mat& I0BGRA, const cv::Mat& I1BGRA,
                          const cv::Mat& previousFlow, const cv::Mat& previousI0BGRA,
                          const cv::Mat& previousI1BGRA, cv::Mat& flow,
                          DirectionHint hint) override;

  // The same flow from prepared images: I0 and I1 made by prepareImage, the
  // motion pyramid by motionPyramid (empty without a prior).
  void computeOpticalFlow(const FlowImage& I0, const FlowImage& I1,
                          const cv::Mat& previousFlow, const std::vector<cv::Mat>& motion,
                          cv::Mat& flow, DirectionHint hint) const;

  // Throws as computeOpticalFlow does for inputs it cannot work with.
  void checkInputs(const cv::Mat& I0BGRA, const cv::Mat& I1BGRA, const cv::Mat& previousFlow,
                   const cv::Mat& previousI0BGRA, const cv::Mat& previousI1BGRA) const;
  // The size the flow works at for images of `size`.
  cv::Size workingSizeOf(const cv::Size& size) const;
  // `matching` false: the working-size image only (a previous image, made at
  // its image's working size unless one is given).
  FlowImage prepareImage(const cv::Mat& bgra, bool matching = true,
                         cv::Size workingSize = cv::Size()) const;
  // The temporal prior's change per pixel, the same for both directions.
  std::vector<cv::Mat> motionPyramid(const FlowImage& I0, const FlowImage& previousI0,
                                     const FlowImage& I1, const FlowImage& previousI1) const;

  // Finest level first; level 0 shares the image's data.
  std::vector<cv::Mat> buildPyramid(const cv::Mat& image) const;

  // One level: refines `flow` in place, creating a zero flow of I0's size when
  // it is empty (and then seeding it, in the searching instance).
  void patchMatchPropagationAndSearch(const cv::Mat& I0, const cv::Mat& I1,
                                      const cv::Mat& alpha0, const cv::Mat& alpha1,
                                      cv::Mat& flow, DirectionHint hint) const;
  // The same with the four gradient maps given.
  void patchMatchPropagationAndSearch(const cv::Mat& I0, const cv::Mat& I1,
                                      const cv::Mat& alpha0, const cv::Mat& alpha1,
                                      const cv::Mat& I0x, const cv::Mat& I0y,
                                      const cv::Mat& I1x, const cv::Mat& I1y, cv::Mat& flow,
                                      DirectionHint hint) const;

  // Error of displacement `flowDir` at (x, y); reads only the four gradient
  // maps, I0's width and the blurred flow.
  float errorFunction(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0,
                      const cv::Mat& alpha1, const cv::Mat& I0x, const cv::Mat& I0y,
                      const cv::Mat& I1x, const cv::Mat& I1y, int x, int y,
                      const cv::Mat& flow, const cv::Mat& blurredFlow,
                      const cv::Point2f& flowDir) const;

  // Forward-difference gradient of the error at the displacement stored in
  // `flow` at (x, y), whose error is `currErr`.
  cv::Point2f errorGradient(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0,
                            const cv::Mat& alpha1, const cv::Mat& I0x, const cv::Mat& I0y,
                            const cv::Mat& I1x, const cv::Mat& I1y, int x, int y,
                            const cv::Mat& flow, const cv::Mat& blurredFlow,
                            float currErr) const;

  // Replaces the flow by its blurred surroundings where either alpha is low.
  void lowAlphaFlowDiffusion(const cv::Mat& alpha0, const cv::Mat& alpha1, cv::Mat& flow) const;

  // Used by the searching instance only: seeds a zero flow on the coarsest
  // level with the best patch match inside the hint's search box.
  void adjustInitialFlow(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0,
                         const cv::Mat& alpha1, cv::Mat& flow, DirectionHint hint) const;

  // Candidate offsets (x, y, width, height) for a hint; an unknown hint logs
  // "unexpected direction <n>" and gives the empty rectangle.
  cv::Rect computeSearchBox(DirectionHint hint) const;

  // 5x5 patch difference normalised by the alpha weight, growing by a fifth
  // per pixel of distance between the two centres.
  float computePatchError(const cv::Mat& i0, const cv::Mat& alpha0, int i0x, int i0y,
                          const cv::Mat& i1, const cv::Mat& alpha1, int i1x, int i1y) const;
};

extern template class PixelSearchFlow<false, 0>;
extern template class PixelSearchFlow<false, 20>;

}  // namespace optical_flow
}  // namespace vlq
