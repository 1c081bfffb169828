#pragma once
// CPU template blender for 8-bit colour images: fixed per-lens weights and no
// optical flow. init builds, for every lens, an equirectangular lookup map and
// one weight image that is 1 inside the lens's own sector, ramps across the
// blend bands of its two seams and is 0 elsewhere; a blend takes every
// panorama pixel as the weighted mean of the lens colours.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "SeamlessBlender/TemplateBlenderBase.h"

namespace vlq {

class TemplateBlenderImpl : public TemplateBlenderBase {
 public:
  TemplateBlenderImpl();
  ~TemplateBlenderImpl() override;

  // 3 x 3 rotation of the panorama directions; empty: none.
  void setRotation(cv::InputArray rotation) override;
  // False (ERROR) for fewer than 2 lenses, per-lens lists shorter than the
  // lens count, or unusable sizes; blends are refused until an init succeeds.
  bool init(const std::string& offsetString, const std::vector<int>& inWidths,
            const std::vector<int>& inHeights, int outWidth, int outHeight) override;
  // Replaces the weights by the masks (single-channel float, one per lens)
  // resized to the map size. Refused (ERROR, weights unchanged) for too few
  // masks or masks of another kind.
  void setAlpha(cv::InputArray masks) override;
  // At least one 8-bit 3-channel image per lens, of the sizes given to init.
  bool blendImage(cv::InputArray images, cv::InputOutputArray output) override;

 protected:
  void getAlphaAndLineMap(PANOTYPE type);
  void getSphereMap(cv::Mat& image, int width, int height, int threads);
  // The lens's own sector (writes only 1s), the rising ramp at the seam on its
  // left and the falling ramp at the seam on its right.
  void getSphereAlpha(cv::Mat& alpha, int mapW, int mapH, int lens, int lensCount,
                      const cv::Mat& sphere, PANOTYPE type, int threads);
  void getLeftSphereAlpha(cv::Mat& alpha, int mapW, int mapH, int lens, int lensCount,
                          const cv::Mat& sphere, PANOTYPE type, int threads);
  void getRightSphereAlpha(cv::Mat& alpha, int mapW, int mapH, int lens, int lensCount,
                           const cv::Mat& sphere, PANOTYPE type, int threads);
  void alphaBlend(const std::vector<cv::Mat>& images, cv::Mat& region,
                  const std::vector<cv::Mat>& lensMaps, const std::vector<cv::Mat>& lensAlphas,
                  const cv::Mat& sphere, const cv::Mat& rot, int mapW, int mapH, int outW, int outH,
                  int threads);

  cv::Mat rotation;
  cv::Mat sphereMap;            // mapHeight x mapWidth, unit direction per pixel
  std::vector<cv::Mat> alphas;  // per lens, mapHeight x mapWidth floats
  std::vector<cv::Mat> maps;    // per lens, mapHeight x mapWidth (x, y) in the lens image

 private:
  bool checkSizes() const;
  void lensStep(int lens, PANOTYPE type);
  bool ready = false;
};

}  // namespace vlq
