#pragma once
// CPU seamless blender for 16-bit Bayer mosaics (red at even row and column,
// blue at odd row and column). It shares the colour blender's maps, weights
// and seam flow; the seam lines it runs the flow on are demosaiced from the
// mosaics, and its final blend mixes every site of a 2 x 2 cell on its own
// from the same-colour sites of the lenses, so the panorama is a mosaic of the
// same layout (CV_16UC1).

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "SeamlessBlender/SeamlessBlenderImpl.h"

namespace vlq::raw {

class SeamlessBlenderImpl : public vlq::SeamlessBlenderImpl {
 public:
  SeamlessBlenderImpl();
  ~SeamlessBlenderImpl() override;

  // As the colour blender's; false (ERROR) for an odd output width or height,
  // whose last cell would reach past the panorama.
  bool init(const std::string& offsetString, const std::vector<int>& inWidths,
            const std::vector<int>& inHeights, int outWidth, int outHeight) override;
  // One CV_16UC1 mosaic per lens, of the sizes given to init. Throws
  // cv::Exception (code -28) when the image count is not the lens count,
  // before touching anything; false (ERROR) for an image of another size or
  // kind. Prints the durations of the flow and blend stages ("optflow: ",
  // "alfablender: ") on standard output.
  bool blendImage(cv::InputArray images, cv::InputOutputArray output) override;
  // As blendImage without the timing lines (the first frame after init prints
  // them). Every frame's flow is computed afresh.
  bool blendFrame(cv::InputArray images, cv::InputOutputArray output) override;

 protected:
  // The final blend of the whole `pano` (outHeight x outWidth, CV_16UC1) on
  // eight row bands; `bands` is not consulted.
  bool alphaBlend(const std::vector<cv::Mat>& images, cv::Mat& pano, int bands);
  // Demosaics both lenses of a seam onto its line, in one call each.
  void makeLineImages(int seam, const std::vector<cv::Mat>& images) override;

 private:
  bool blend(cv::InputArray images, cv::InputOutputArray output, const char* function,
             bool timed);
};

}  // namespace vlq::raw
