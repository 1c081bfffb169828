#pragma once
// CPU seamless blender for 8-bit colour images. init precomputes everything
// that depends only on the lens geometry (sphere map, per-lens maps and blend
// weights, the straightened seam strips called lines); each blend resamples the
// lines, runs optical flow across every seam, pulls each lens's map along the
// flow inside its blend bands and mixes the lenses by weight.

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "SeamlessBlender/SeamFlow.h"
#include "SeamlessBlender/SeamlessBlenderBase.h"

namespace vlq {

struct FixedPixels;
class WorkerPool;

class SeamlessBlenderImpl : public SeamlessBlenderBase {
 public:
  SeamlessBlenderImpl();
  ~SeamlessBlenderImpl() override;

  void setRotation(cv::InputArray rotation) override;
  bool init(const std::string& offsetString, const std::vector<int>& inWidths,
            const std::vector<int>& inHeights, int outWidth, int outHeight) override;
  bool blendImage(cv::InputArray images, cv::InputOutputArray output) override;
  bool blendFrame(cv::InputArray images, cv::InputOutputArray output) override;
  bool blendUnset(cv::InputArray images, cv::Mat& output, bool frame) override;
  void resetFrame() override;

 protected:
  // --- maps and blend zones (built by init) ---
  void getAlphaAndLineMap(PANOTYPE type);
  void getSphereMap(cv::Mat& out, int threads);
  void getMidSphereAlpha(cv::Mat& alpha, int lens, int threads);
  void getLeftSphereAlpha(cv::Mat& alpha, int lens, int threads);
  void getRightSphereAlpha(cv::Mat& alpha, int lens, int threads);
  void getLeftSphere2LineMap(cv::Mat& lineMap, int lens, int threads);
  void getRightSphere2LineMap(cv::Mat& lineMap, int lens, int threads);
  void getLeftLine2SphereMap(cv::Mat& out, const cv::Mat& alpha, int lens, int threads);
  void getRightLine2SphereMap(cv::Mat& out, const cv::Mat& alpha, int lens, int threads);

  // --- seam flow and weighted blend (run by every blend) ---
  void getOpticalFlow(int seam, cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR,
                      cv::Mat& flowRtoL);
  void getOpticalFlow(int seam, cv::Mat& left, cv::Mat& right, cv::Mat& flowLtoR,
                      cv::Mat& flowRtoL, cv::Mat& prevLeft, cv::Mat& prevRight,
                      cv::Mat& prevFlowLtoR, cv::Mat& prevFlowRtoL);
  void getLineSphereMap(const cv::Mat& fisheye2Line, const cv::Mat& flow, const cv::Mat& alpha,
                        const cv::Mat& line2Sphere, cv::Mat& finalMap, int unused, int threads);
  // The same on the listed pixels (row * mapWidth + column) only: the band
  // pixels of `alpha`, in row order.
  void getLineSphereMap(const cv::Mat& fisheye2Line, const cv::Mat& flow, const cv::Mat& alpha,
                        const cv::Mat& line2Sphere, cv::Mat& finalMap,
                        const std::vector<int>& bandPixels);
  bool alphaBlend(const std::vector<cv::Mat>& images, cv::Mat& region, int threads);
  // Resamples both lenses of a seam onto its line.
  virtual void makeLineImages(int seam, const std::vector<cv::Mat>& images);
  // Lines, flow and band maps of one seam from the images alone.
  void seamStep(int seam, const std::vector<cv::Mat>& images);
  // Pulls the band pixels of a seam's two final maps along its current flows.
  void rebuildBandMaps(int seam);

  // Index angle of a lens in degrees: its sector is centred on 180 - angle.
  float indexAngle(int lens) const;
  float offsetAngle() const;
  float addAngle() const;
  float cylinderRadius() const;

  cv::Mat rotation;
  cv::Mat sphereMap;
  cv::Mat leftFisheye2LineMap, rightFisheye2LineMap;
  cv::Mat leftSphereAlpha, rightSphereAlpha;
  cv::Mat leftLine2SphereMap, rightLine2SphereMap;
  cv::Mat leftSphereMap, rightSphereMap;
  cv::Mat leftLineImage, rightLineImage;
  cv::Mat flowLtoR, flowRtoL;
  // The previous frame's strips and flows: a frame swaps them with the
  // current ones before it makes its own.
  cv::Mat prevLeftLineImage, prevRightLineImage;
  cv::Mat prevFlowLtoR, prevFlowRtoL;
  // One flow per seam and the threads the seam stage runs on, kept from
  // frame to frame.
  std::vector<SeamFlow> seamFlows;
  std::unique_ptr<WorkerPool> seamPool;
  std::vector<cv::Rect> lineRects;
  std::vector<cv::Rect> sphereRects;
  // Stacked per lens, map-sized, 8-bit: non-zero within two map pixels of a
  // pixel where either weight of the lens is positive. Elsewhere both weights
  // sample to exactly 0, so the blend skips the lens there.
  cv::Mat lensSupport;
  // The same per map pixel as bits, bitWords() 32-bit words each: bit k of
  // lensBits is lensSupport of lens k; bit k of sameBits is set where lens
  // k's left and right final maps hold the same pair whatever the flow: the
  // pixel is in neither of its blend bands (0 < weight < 1), the only pixels
  // the band-map rebuild writes.
  cv::Mat lensBits, sameBits;
  // Stacked per lens, map-sized: (left, right) weight pairs, so one load
  // fetches both.
  cv::Mat alphaPairs;
  // Per lens, the pixels of its left and right blend bands (0 < weight < 1).
  std::vector<std::vector<int>> leftBandPixels, rightBandPixels;
  // The band pixels of one map-sized weight, row * mapWidth + column.
  std::vector<int> bandPixelsOf(const cv::Mat& alpha) const;
  int bitWords() const { return (circleNum + 31) / 32; }

  // From the second frame with the same rotation on, the fixed pixels of a
  // video frame (those outside every band) are blended from stored fisheye
  // points and weights, and the band pixels by their spans.
  std::unique_ptr<FixedPixels> fixedPixels;
  void blendFixedPixels(const std::vector<cv::Mat>& images, cv::Mat& region, bool unset) const;
  void blendBandSpans(const std::vector<cv::Mat>& images, cv::Mat& region, bool unset) const;

  // Which output pixels a blend pass writes: all, those whose maps the flow
  // moves (band pixels) or the rest.
  enum PixelSet { kAllPixels, kBandPixels, kFixedPixels };
  // With `unset`, pixels without weight are zeroed instead of kept.
  void blendPixels(const std::vector<cv::Mat>& images, cv::Mat& region, PixelSet set,
                   bool unset) const;

 private:
  struct BlendView;
  bool checkBlendInputs(cv::InputArray images, std::vector<cv::Mat>& lensImages) const;
  void frameSeamStep(int seam, const std::vector<cv::Mat>& images);
  bool blend(cv::InputArray images, cv::InputOutputArray output, bool withPrior);
  std::unique_ptr<FixedPixels> findFixedPixels() const;
  // Whether fixedPixels were worked out for the current sizes and rotation.
  bool fixedPixelsFit() const;
  // The first and the second-last rows repeat their neighbours.
  void copyPoleRows(cv::Mat& region) const;
  void lensStep(int lens);
  void buildLensSupport();

  // The rotation of the previous blend.
  bool haveLastTurn = false, lastTurned = false;
  float lastTurn[9] = {};
  // Set by blendUnset for the blend it runs.
  bool outputUnset = false;
};

}  // namespace vlq
