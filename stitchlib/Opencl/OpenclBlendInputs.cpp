/*
 * Checks what a blender is given and brings it to the device for the kernels. checkSixLensInit
 * judges the calibration and the sizes, collectDeviceImages holds each image against such sizes,
 * and takeDeviceRotation handles the optional rotation. The two bool functions log the reason and
 * return false on the first failure, so a list of images may be partly converted by then.
 */
#include "Opencl/OpenclBlendInputs.h"

#include "Offset.h"
#include "Opencl/OpenclKernel.h"
#include "SeamlessBlender/BlendInputs.h"
#include "llog.h"

namespace vlq::opencl_vlq {

void takeDeviceRotation(cv::InputArray rotation, cv::UMat& out, const char* who) {
  if (rotation.kind() == cv::_InputArray::UMAT) {
    const cv::UMat& given = rotation.getUMat();
    if (given.rows == 3 && given.cols == 3 && given.type() == CV_32FC1 && given.isContinuous() &&
        given.offset == 0) {
      cv::Mat host = given.getMat(cv::ACCESS_READ);
      const bool finite = cv::checkRange(host);
      // The host mapping has to be gone before the device uses the buffer, so it is released
      // before the matrix is shared.
      host.release();
      if (finite) {
        out = given;  // shares the caller's device buffer
        return;
      }
    }
  }
  cv::Mat checked;
  blend_inputs::takeRotation(rotation, checked, who);
  // out may still share a caller's buffer from an earlier call. copyTo reuses a destination of the
  // same size and type, so without this reset it would write into that buffer.
  out = cv::UMat();
  if (!checked.empty()) checked.copyTo(out);
}

bool checkSixLensInit(const char* who, int circleNum, const std::string& offsetString,
                      const std::vector<int>& inWidth, const std::vector<int>& inHeight,
                      size_t lensRecords) {
  constexpr int kLensCount = 6;
  if (circleNum != kLensCount) {
    LLOG(ERROR) << who << ": the offset string holds " << circleNum << " lenses; this blender "
                << "serves exactly " << kLensCount;
    return false;
  }
  int badLens = -1;
  const std::string why = Offset::problem(offsetString, badLens);
  if (!why.empty()) {
    LLOG(ERROR) << who << ": unusable offset"
                << (badLens >= 0 ? " for lens " + std::to_string(badLens) : std::string()) << ": "
                << why;
    return false;
  }
  const size_t n = static_cast<size_t>(circleNum);
  // Must come before the loop, which indexes both size lists up to n. Longer lists are accepted.
  if (inWidth.size() < n || inHeight.size() < n || lensRecords < n) {
    LLOG(ERROR) << who << ": " << circleNum << " lenses but " << inWidth.size()
                << " input widths, " << inHeight.size() << " input heights and " << lensRecords
                << " lens records";
    return false;
  }
  // Lens 0 is compared with itself, so only its minimum size counts there; a mismatch is reported
  // for the later lens.
  for (size_t i = 0; i < n; ++i) {
    // All six images are read with the first one's size.
    if (inWidth[i] <= 1 || inHeight[i] <= 1 || inWidth[i] != inWidth[0] ||
        inHeight[i] != inHeight[0]) {
      LLOG(ERROR) << who << ": input size of lens " << i << " is " << inWidth[i] << "x"
                  << inHeight[i] << "; the lenses need one size of at least 2x2";
      return false;
    }
  }
  return true;
}

bool collectDeviceImages(cv::InputArray images, int lensCount, const std::vector<int>& inWidth,
                         const std::vector<int>& inHeight, const char* who,
                         std::vector<cv::UMat>& lensImages) {
  const int kind = images.kind();
  if (kind == cv::_InputArray::STD_VECTOR_UMAT) {
    images.getUMatVector(lensImages);
  } else if (kind == cv::_InputArray::STD_VECTOR_MAT || kind == cv::_InputArray::STD_ARRAY_MAT) {
    std::vector<cv::Mat> host;
    images.getMatVector(host);
    lensImages.resize(host.size());
    for (size_t i = 0; i < host.size(); ++i) host[i].copyTo(lensImages[i]);
  } else {
    LLOG(ERROR) << who << ": the images must be a vector of images";
    return false;
  }
  if (static_cast<int>(lensImages.size()) != lensCount) {
    LLOG(ERROR) << who << ": " << lensImages.size() << " images given for " << lensCount
                << " lenses";
    return false;
  }
  // inWidth and inHeight are indexed without a check, so they must hold at least lensCount
  // entries.
  for (int i = 0; i < lensCount; ++i) {
    cv::UMat& img = lensImages[i];
    if (img.empty() || img.type() != CV_8UC3 || img.cols != inWidth[i] ||
        img.rows != inHeight[i]) {
      LLOG(ERROR) << who << ": image of lens " << i << " is " << img.cols << "x" << img.rows
                  << " of type " << img.type() << "; init was given 8-bit BGR " << inWidth[i]
                  << "x" << inHeight[i];
      return false;
    }
    // The kernels address images through their sizes only.
    if (!isPackedImage(img, CV_8UC3)) {
      cv::UMat packed;
      img.copyTo(packed);
      // img refers to the vector's element, so the packed copy takes its place there, while the
      // caller's own image keeps its layout.
      img = packed;
    }
  }
  return true;
}

}  // namespace vlq::opencl_vlq
