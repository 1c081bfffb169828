/*
 * Validates what a CPU blend is given and prepares where it writes. takeRotation reduces a
 * rotation to a float 3 x 3 matrix or an empty one, collectLensImages yields images that match the
 * sizes from init, and prepareRegion yields a view of the output to fill. Nothing is kept here
 * between calls: results go into the caller's arguments, and a false return means an ERROR was
 * logged.
 */
#include "SeamlessBlender/BlendInputs.h"

#include "llog.h"

namespace vlq::blend_inputs {

void takeRotation(cv::InputArray given, cv::Mat& rotation, const char* who) {
  if (given.empty()) {
    rotation.release();
    return;
  }
  cv::Mat m = given.getMat();
  // checkRange fails on NaN and infinity, so one bad element switches the rotation off.
  if (m.rows != 3 || m.cols != 3 || m.channels() != 1 || !cv::checkRange(m)) {
    LLOG(ERROR) << who << ": a rotation must be a finite 3x3 matrix, got " << m.rows << "x"
                << m.cols << "x" << m.channels() << "; rotation switched off";
    rotation.release();
    return;
  }
  if (m.depth() == CV_32F) {
    rotation = m;  // shares the caller's data
  } else {
    m.convertTo(rotation, CV_32F);
  }
}

bool collectLensImages(cv::InputArray images, int lensCount, const std::vector<int>& inWidth,
                       const std::vector<int>& inHeight, bool exactCount, const char* who,
                       std::vector<cv::Mat>& lensImages, int type) {
  if (images.kind() != cv::_InputArray::STD_VECTOR_MAT &&
      images.kind() != cv::_InputArray::STD_ARRAY_MAT &&
      images.kind() != cv::_InputArray::STD_VECTOR_UMAT) {
    LLOG(ERROR) << who << ": the images must be a vector of images";
    return false;
  }
  images.getMatVector(lensImages);
  const int count = static_cast<int>(lensImages.size());
  // Seven images for six lenses pass only without exactCount; five fail either way.
  if (exactCount ? count != lensCount : count < lensCount) {
    LLOG(ERROR) << who << ": " << count << " images given for " << lensCount << " lenses";
    return false;
  }
  // Images beyond lensCount are neither checked nor made continuous.
  for (int i = 0; i < lensCount; ++i) {
    cv::Mat& img = lensImages[i];
    if (img.empty()) {
      LLOG(ERROR) << who << ": image of lens " << i << " is empty";
      return false;
    }
    if (img.type() != type) {
      LLOG(ERROR) << who << ": image of lens " << i << " is not "
                  << (type == CV_16UC1 ? "16-bit one-channel" : "8-bit three-channel")
                  << " (type " << img.type() << ")";
      return false;
    }
    if (img.cols != inWidth[i] || img.rows != inHeight[i]) {
      LLOG(ERROR) << who << ": image of lens " << i << " is " << img.cols << "x" << img.rows
                  << ", init was given " << inWidth[i] << "x" << inHeight[i];
      return false;
    }
    // The samplers walk rows by plain pointer arithmetic.
    if (!img.isContinuous()) img = img.clone();
  }
  return true;
}

bool prepareRegion(cv::InputOutputArray output, cv::Rect& outROI, int outWidth, int outHeight,
                   const char* who, cv::Mat& region, int type, bool* fresh) {
  if (fresh) *fresh = false;
  if (outROI == cv::Rect(0, 0, 0, 0)) outROI = cv::Rect(0, 0, outWidth, outHeight);
  // Only the corner of outROI is used; the size comes from the arguments.
  const cv::Rect target(outROI.x, outROI.y, outWidth, outHeight);

  // A 3840 x 1920 region at (0, 1920) needs an output of at least 3840 rows.
  auto fits = [&](const cv::Mat& m) {
    return m.type() == type && target.x >= 0 && target.y >= 0 &&
           target.x + target.width <= m.cols && target.y + target.height <= m.rows;
  };
  cv::Mat pano;
  if (!output.empty()) pano = output.getMat();
  if (pano.data == nullptr || pano.total() == 0 || !fits(pano)) {
    if (pano.data != nullptr && pano.total() != 0) {
      // A replacement is exactly outWidth x outHeight, so it could not hold a region away from the
      // corner. The caller's image is then left as it is.
      if (target.x != 0 || target.y != 0) {
        LLOG(ERROR) << who << ": output " << pano.cols << "x" << pano.rows << " (type "
                    << pano.type() << ") cannot hold the region at (" << target.x << ", "
                    << target.y << ") of " << outWidth << "x" << outHeight;
        return false;
      }
      LLOG(WARNING) << who << ": output " << pano.cols << "x" << pano.rows << " (type "
                    << pano.type() << ") replaced by a fresh " << outWidth << "x" << outHeight
                    << " panorama";
      output.release();
    }
    output.create(outHeight, outWidth, type);
    pano = output.getMat();
    if (fresh) {
      *fresh = true;
    } else {
      pano.setTo(cv::Scalar::all(0));
    }
    // Fails for an empty output with a region away from the corner: the new panorama has been
    // allocated by then, but the region lies outside it.
    if (!fits(pano)) {
      LLOG(ERROR) << who << ": region at (" << target.x << ", " << target.y << ") of " << outWidth
                  << "x" << outHeight << " lies outside the output";
      return false;
    }
  }
  // region is a view of pano's pixels, not a copy, so what the blend writes lands in the panorama.
  region = pano(target);
  return true;
}

}  // namespace vlq::blend_inputs
