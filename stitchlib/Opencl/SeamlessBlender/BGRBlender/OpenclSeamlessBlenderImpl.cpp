/*
 * Stitches six lens images into a panorama, bending the lookups near each seam along the optical
 * flow between the two neighbouring lenses. A successful init has to come first: it fills the
 * per-lens slices of the map and weight stacks and the lookups between bands and strips. A blend
 * then runs makeStrips for every seam, runSeamFlows, correctBands and blendOutput in that order,
 * and each hands its results on through members. Strips and flows stay in those members after a
 * call, which is how blendFrame can start from the frame before, so calls on one object must not
 * overlap.
 */
#include "Opencl/SeamlessBlender/BGRBlender/OpenclSeamlessBlenderImpl.h"

#include <atomic>
#include <exception>

#include "Opencl/OpenclBlendInputs.h"
#include "Opencl/OpenclKernel.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"
#include "OutOfMemory.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "SeamlessBlender/SeamFlow.h"
#include "Transform.h"
#include "llog.h"

namespace vlq {

namespace {

constexpr const char* kWho = "opencl seamless blender";
// Row bands of the host ramps of the seam weights.
constexpr int kRampThreads = 6;

// Mat::eye gives an expression, which is evaluated into a host Mat before the upload. Each call
// returns a matrix with a buffer of its own.
cv::UMat identity3x3() {
  cv::UMat m;
  cv::Mat(cv::Mat::eye(3, 3, CV_32F)).copyTo(m);
  return m;
}

}  // namespace

OpenclSeamlessBlenderImpl::OpenclSeamlessBlenderImpl() : rotationMat(identity3x3()) {}

OpenclSeamlessBlenderImpl::~OpenclSeamlessBlenderImpl() = default;

// Can be called between blends without a new init: only the final blend kernel reads rotationMat,
// and no seam map depends on it.
void OpenclSeamlessBlenderImpl::setRotation(cv::InputArray rotation) {
  opencl_vlq::takeDeviceRotation(rotation, rotationMat, kWho);
}

bool OpenclSeamlessBlenderImpl::init(const std::string& offsetString,
                                     const std::vector<int>& inWidths,
                                     const std::vector<int>& inHeights, int outW, int outH) {
  // Cleared first, so that a failed second init leaves the blender refusing to blend instead of
  // running on half-replaced maps.
  ready = false;
  setOffset(offsetString);
  inWidth = inWidths;
  inHeight = inHeights;
  outWidth = outW;
  outHeight = outH;

  // Reads circleNum, lensType and the sizes stored above, so it has to follow those assignments.
  if (!opencl_vlq::checkSixLensInit(kWho, circleNum, offsetString, inWidth, inHeight,
                                     lensType.size())) {
    return false;
  }
  // Strips need at least two rows because their angle step divides by the row count minus one.
  if (outWidth <= 0 || outHeight <= 0 || mapWidth <= 0 || mapHeight <= 0 || lineWidth <= 1 ||
      lineHeight <= 1 || baseLineWidth <= 1 || baseLineHeight <= 1) {
    LLOG(ERROR) << kWho << ": unusable sizes: output " << outWidth << "x" << outHeight << ", map "
                << mapWidth << "x" << mapHeight << ", strip " << lineWidth << "x" << lineHeight;
    return false;
  }
  ready = getAlphaAndLineMap(panoType);
  if (!ready) LLOG(ERROR) << kWho << ": a device step of init failed";
  return ready;
}

// Needs the offset's values and the sizes in place. A stack holds the lenses' maps one below
// another: with a 1000 x 500 map and six lenses it has 3000 rows, and lens 2 owns rows 1000 to
// 1499.
bool OpenclSeamlessBlenderImpl::getAlphaAndLineMap(PANOTYPE type) {
  using namespace opencl_vlq;
  const int n = circleNum, W = mapWidth, H = mapHeight;
  // One band map per side serves all lenses. It starts at zero because each lens writes only the
  // pixels of its own band.
  leftLine2SphereMap = cv::UMat::zeros(H, W, CV_32FC2);
  rightLine2SphereMap = cv::UMat::zeros(H, W, CV_32FC2);
  leftAlphaStack = cv::UMat::zeros(n * H, W, CV_32FC1);
  rightAlphaStack = cv::UMat::zeros(n * H, W, CV_32FC1);
  leftMapStack = cv::UMat::zeros(n * H, W, CV_32FC2);
  rightMapStack = cv::UMat::zeros(n * H, W, CV_32FC2);
  leftStripMaps.assign(n, cv::UMat());
  rightStripMaps.assign(n, cv::UMat());
  leftFlowStripMaps.assign(n, cv::UMat());
  rightFlowStripMaps.assign(n, cv::UMat());
  seamImagesL.assign(n, cv::Mat());
  seamImagesR.assign(n, cv::Mat());
  // Emptied flows also tell runSeamFlows that there is no previous frame, so a blendFrame after a
  // second init starts its flows afresh.
  seamFlowsLtoR.assign(n, cv::Mat());
  seamFlowsRtoL.assign(n, cv::Mat());
  sphereDirMap = cv::UMat::zeros(H, W, CV_32FC3);
  // Must run before the lens loop, as the lens maps, weights and band maps are all computed from
  // these directions.
  if (!ocl_getSphereMap(sphereDirMap)) return false;

  // Opaque black in four channels, the form getOpticalFlow leaves strips in.
  const cv::Mat black(lineHeight, lineWidth, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  for (int i = 0; i < n; ++i) {
    if (!lensStep(i, type)) {
      LLOG(ERROR) << kWho << ": maps of lens " << i << " failed";
      return false;
    }
    // Cloned because assigning a Mat would make all the seams share one pixel buffer.
    seamImagesL[i] = black.clone();
    seamImagesR[i] = black.clone();
  }
  return true;
}

// Chains two lookups, strip pixel to map grid and map grid to lens pixel, so that a strip can
// later be warped straight from the lens image. w and h choose the strip size; left and right are
// replaced by new maps.
bool OpenclSeamlessBlenderImpl::stripMaps(int i, PANOTYPE type, const cv::UMat& leftLensMap,
                                          const cv::UMat& rightLensMap, int w, int h,
                                          cv::UMat& left, cv::UMat& right) {
  using namespace opencl_vlq;
  const int n = circleNum, W = mapWidth, H = mapHeight;
  cv::UMat line = cv::UMat::zeros(h, w, CV_32FC2);
  left = cv::UMat::zeros(h, w, CV_32FC2);
  right = cv::UMat::zeros(h, w, CV_32FC2);
  // line is scratch space for both sides: the left merge has to use it before the right lookup
  // overwrites it, and the && chain keeps that order and stops at the first failure.
  return ocl_getLeftSphere2LineMap(line, W, H, w, h, sTheta, eTheta, i, n, type) &&
         ocl_mapMerge(line, leftLensMap, left, w, h, W, H) &&
         ocl_getRightSphere2LineMap(line, W, H, w, h, sTheta, eTheta, i, n, type) &&
         ocl_mapMerge(line, rightLensMap, right, w, h, W, H);
}

// Builds everything that belongs to lens i, then copies it into the stacks. The steps depend on
// each other: lens map and weights first, then the strip maps and the band maps.
bool OpenclSeamlessBlenderImpl::lensStep(int i, PANOTYPE type) {
  using namespace opencl_vlq;
  const int n = circleNum, W = mapWidth, H = mapHeight;
  cv::UMat lensMap = cv::UMat::zeros(H, W, CV_32FC2);
  cv::UMat rightLensMap = cv::UMat::zeros(H, W, CV_32FC2);
  cv::UMat alphaL = cv::UMat::zeros(H, W, CV_32FC1);
  cv::UMat alphaR;

  float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The three turns build up in r, and turns about different axes do not commute, so their order
  // is part of the lens model.
  Transform::rotPitch(pitch[i] + 90.0f, r);
  Transform::rotYaw(yaw[i], r);
  Transform::rotRoll(roll[i], r);
  cv::UMat rotation;
  cv::Mat(3, 3, CV_32F, r).copyTo(rotation);

  if (!ocl_getMap(lensMap, cx[i], cy[i], radius[i], width[i], height[i], inWidth[i], inHeight[i],
                  W, H, static_cast<int>(lensType[i]), rotation, 0, 0, 0, 0, 0.0f, 0.0f, sphereDirMap)) {
    return false;
  }
  // Both sides start from the same lookup but need separate buffers, since correctBands later
  // works on the left and right stacks with different flows.
  lensMap.copyTo(rightLensMap);
  // Both eyes start from the same own zone: made once (a full-map pass of
  // atan2 and acos per pixel), copied for the right eye.
  if (!ocl_getSphereAlpha0(alphaL, i, sphereDirMap, type, blendAngle, n)) return false;
  // Has to be copied before the left ramp is applied to alphaL below.
  alphaL.copyTo(alphaR);
  if (!ocl_getLeftSphereAlpha(alphaL, i, sphereDirMap, type, blendAngle, n, kRampThreads) ||
      !ocl_getRightSphereAlpha(alphaR, i, sphereDirMap, type, blendAngle, n, kRampThreads)) {
    return false;
  }
  // Two sizes per side: the working size matches the flow fields and is used by correctBands,
  // while the base size is what makeStrips warps the images at.
  if (!stripMaps(i, type, lensMap, rightLensMap, lineWidth, lineHeight, leftFlowStripMaps[i],
                 rightFlowStripMaps[i]) ||
      !stripMaps(i, type, lensMap, rightLensMap, baseLineWidth, baseLineHeight,
                 leftStripMaps[i], rightStripMaps[i])) {
    return false;
  }
  // Needs the finished weights, because a pixel belongs to the band only where its weight lies
  // strictly between 0 and 1.
  if (!ocl_getLeftLine2SphereMap(leftLine2SphereMap, alphaL, sphereDirMap, lineWidth, lineHeight,
                                 W, H, sTheta, eTheta, i, n, type) ||
      !ocl_getRightLine2SphereMap(rightLine2SphereMap, alphaR, sphereDirMap, lineWidth,
                                  lineHeight, W, H, sTheta, eTheta, i, n, type)) {
    return false;
  }
  const cv::Range rows(i * H, (i + 1) * H);
  // These are views into the stacks. copyTo writes through them only because size and type match;
  // otherwise it would allocate a new buffer and leave the stack unchanged.
  cv::UMat lm = leftMapStack.rowRange(rows), rm = rightMapStack.rowRange(rows);
  cv::UMat la = leftAlphaStack.rowRange(rows), ra = rightAlphaStack.rowRange(rows);
  lensMap.copyTo(lm);
  rightLensMap.copyTo(rm);
  alphaL.copyTo(la);
  alphaR.copyTo(ra);
  return true;
}

// Uses no blender state, so a seam thread has to pass in every Mat it works on.
void OpenclSeamlessBlenderImpl::getOpticalFlow(cv::Mat& left, cv::Mat& right, cv::Mat& outLtoR,
                                               cv::Mat& outRtoL) {
  seam_flow::compute(left, right, outLtoR, outRtoL);
}

void OpenclSeamlessBlenderImpl::getOpticalFlow(cv::Mat& left, cv::Mat& right, cv::Mat& outLtoR,
                                               cv::Mat& outRtoL, cv::Mat& prevLeft,
                                               cv::Mat& prevRight, cv::Mat& prevFlowLtoR,
                                               cv::Mat& prevFlowRtoL) {
  seam_flow::compute(left, right, outLtoR, outRtoL, prevLeft, prevRight, prevFlowLtoR,
                     prevFlowRtoL);
}

bool OpenclSeamlessBlenderImpl::collectImages(cv::InputArray images,
                                              std::vector<cv::UMat>& lensImages) const {
  return opencl_vlq::collectDeviceImages(images, circleNum, inWidth, inHeight, kWho, lensImages);
}

// Seam j lies between lens j and the next one round the ring, so seam 5 of six joins lenses 5 and
// 0. Its left image is the right strip of lens j and its right image the left strip of lens k.
bool OpenclSeamlessBlenderImpl::makeStrips(int j, const std::vector<cv::UMat>& images) {
  using namespace opencl_vlq;
  const int k = (j + 1) % circleNum;
  auto strip = [&](const cv::UMat& image, const cv::UMat& map, cv::Mat& out) {
    // Starts black, so any pixel the warp does not write has a defined colour.
    cv::UMat base = cv::UMat::zeros(baseLineHeight, baseLineWidth, CV_8UC3), small;
    if (!ocl_mapImage(image, base, map) ||
        !opencl_resize(base, small, baseLineWidth, baseLineHeight, lineWidth, lineHeight)) {
      return false;
    }
    // Brings the strip back to host memory, where the flow is computed.
    small.copyTo(out);
    return true;
  };
  if (strip(images[j], rightStripMaps[j], seamImagesL[j]) &&
      strip(images[k], leftStripMaps[k], seamImagesR[j])) {
    return true;
  }
  LLOG(ERROR) << kWho << ": the strips of seam " << j << " failed";
  return false;
}

// Computes all seam flows in parallel. Each index touches only element j of every vector, so the
// vectors need no lock; ok is the one value the threads share. A failed seam is logged and the
// other seams still run.
bool OpenclSeamlessBlenderImpl::runSeamFlows(bool withPrevious, std::vector<cv::Mat>& prevL,
                                             std::vector<cv::Mat>& prevR,
                                             std::vector<cv::Mat>& prevLtoR,
                                             std::vector<cv::Mat>& prevRtoL) {
  // A seam that throws (the flow rejects its strips) fails the blend once
  // every seam thread is joined, instead of ending the process.
  std::atomic<bool> ok{true};
  try {
    runPerIndex(circleNum, [&](int j) {
      try {
        // A seam whose previous flow never came (a failed earlier blend)
        // starts afresh.
        if (withPrevious && !prevLtoR[j].empty() && !prevRtoL[j].empty()) {
          getOpticalFlow(seamImagesL[j], seamImagesR[j], seamFlowsLtoR[j], seamFlowsRtoL[j],
                         prevL[j], prevR[j], prevLtoR[j], prevRtoL[j]);
        } else {
          getOpticalFlow(seamImagesL[j], seamImagesR[j], seamFlowsLtoR[j], seamFlowsRtoL[j]);
        }
      } catch (const std::exception& e) {
        // Memory, not the seam: the pool carries it to the blend's caller.
        if (outOfMemory()) throw;
        LLOG(ERROR) << kWho << ": flow of seam " << j << " failed: " << e.what();
        ok = false;
      } catch (...) {
        LLOG(ERROR) << kWho << ": flow of seam " << j << " failed";
        ok = false;
      }
    });
  } catch (const std::exception& e) {
    // Running out of memory passes on to the caller as an exception; any other failure becomes a
    // plain false.
    if (outOfMemory()) throw;
    LLOG(ERROR) << kWho << ": the seam threads failed: " << e.what();
    return false;
  }
  return ok;
}

// Each seam d adjusts two bands, the right one of lens d and the left one of lens k, so over the
// whole loop every lens gets both sides once. The right band takes the right-to-left flow and the
// left band the left-to-right flow; these pairs must stay together.
bool OpenclSeamlessBlenderImpl::correctBands() {
  using namespace opencl_vlq;
  const int n = circleNum, W = mapWidth, H = mapHeight;
  for (int d = 0; d < n; ++d) {
    const int k = (d + 1) % n;
    cv::UMat ltor, rtol;
    seamFlowsLtoR[d].copyTo(ltor);
    seamFlowsRtoL[d].copyTo(rtol);
    if (!ocl_getLineSphereMap(rightFlowStripMaps[d], rtol, rightAlphaStack, rightLine2SphereMap,
                              rightMapStack, lineWidth, lineHeight, W, H, d) ||
        !ocl_getLineSphereMap(leftFlowStripMaps[k], ltor, leftAlphaStack, leftLine2SphereMap,
                              leftMapStack, lineWidth, lineHeight, W, H, k)) {
      LLOG(ERROR) << kWho << ": the band lookups of seam " << d << " failed";
      return false;
    }
  }
  return true;
}

// Resolves where the panorama goes, runs the blend kernel there and copies the result back for a
// host output.
bool OpenclSeamlessBlenderImpl::blendOutput(const std::vector<cv::UMat>& images,
                                            cv::InputOutputArray output) {
  // An unset rectangle means the top image. The choice is stored in the member and so holds for
  // later blends too.
  if (outROI == cv::Rect(0, 0, 0, 0)) outROI = cv::Rect(0, 0, outWidth, outHeight);
  // The kernel writes whole rows from a pixel offset: an eye is the top or the
  // lower half of a stack, spanning the full width.
  if (outROI.x != 0 || outROI.width != outWidth || (outROI.y != 0 && outROI.y != outHeight)) {
    LLOG(ERROR) << kWho << ": output rectangle (" << outROI.x << ", " << outROI.y << ", "
                << outROI.width << ", " << outROI.height << ") is neither the top nor the lower "
                << "half of a " << outWidth << " wide stack";
    return false;
  }
  const bool hostOutput = output.kind() != cv::_InputArray::UMAT;
  cv::UMat hostCopy;
  // The existing pixels are uploaded as well, because the whole image is copied back at the end
  // and the other eye's half must survive that.
  if (hostOutput && !output.empty()) output.getMat().copyTo(hostCopy);
  // For a UMat output this refers to the caller's own object, so assigning to pano below replaces
  // the caller's image.
  cv::UMat& pano = hostOutput ? hostCopy : output.getUMatRef();

  // A taller image is accepted: with outHeight 1000 the top eye fits into 1000 or 2000 rows, while
  // the lower eye needs at least 2000.
  const bool fits = opencl_vlq::isPackedImage(pano, CV_8UC3) && pano.cols == outWidth &&
                    pano.rows >= outROI.y + outHeight;
  if (!pano.empty() && !fits) {
    // Only the top eye may replace an unsuitable output; a fresh image for the lower eye would
    // lose the top one.
    if (outROI.y != 0) {
      LLOG(ERROR) << kWho << ": output " << pano.cols << "x" << pano.rows << " (type "
                  << pano.type() << ") cannot hold the lower eye of " << outWidth << "x"
                  << outHeight;
      return false;
    }
    LLOG(WARNING) << kWho << ": output " << pano.cols << "x" << pano.rows << " (type "
                  << pano.type() << ") replaced by a fresh " << outWidth << "x" << outHeight
                  << " panorama";
    pano = cv::UMat();
  }
  if (pano.empty()) {
    if (outROI.y != 0) {
      LLOG(ERROR) << kWho << ": an empty output has no lower half";
      return false;
    }
    pano = cv::UMat::zeros(outHeight, outWidth, CV_8UC3);
  }
  // Counted in pixels, not bytes: a lower eye of 3840 x 1920 starts at 3840 * 1920 = 7372800.
  const int offset = outROI.width * outROI.y;
  // Signals success with 0, unlike the bool steps around it.
  if (opencl_vlq::ocl_alphaBlend(images, pano, leftMapStack, rightMapStack, leftAlphaStack,
                                 rightAlphaStack, sphereDirMap, rotationMat, mapWidth, mapHeight,
                                 outWidth, outHeight, circleNum, offset) != 0) {
    LLOG(ERROR) << kWho << ": the blend kernel failed";
    return false;
  }
  if (hostOutput) pano.copyTo(output);
  return true;
}

// Shared path of both public calls. Unusable images are refused before any strip or flow changes;
// a later failure can leave some seams with new strips.
bool OpenclSeamlessBlenderImpl::blend(cv::InputArray images, cv::InputOutputArray output,
                                      bool withPrevious) {
  if (!ready) {
    LLOG(ERROR) << kWho << ": blend before a successful init";
    return false;
  }
  std::vector<cv::UMat> lensImages;
  if (!collectImages(images, lensImages)) return false;

  const int n = circleNum;
  std::vector<cv::Mat> prevL(n), prevR(n), prevLtoR(n), prevRtoL(n);
  for (int j = 0; j < n; ++j) {
    if (withPrevious) {
      // Saved before makeStrips overwrites the strips. A deep copy is needed, since a plain
      // assignment would share the buffer about to be reused.
      prevL[j] = seamImagesL[j].clone();
      prevR[j] = seamImagesR[j].clone();
    }
    if (!makeStrips(j, lensImages)) return false;
    if (withPrevious) {
      // Likewise saved before runSeamFlows writes new flows into these members.
      prevLtoR[j] = seamFlowsLtoR[j].clone();
      prevRtoL[j] = seamFlowsRtoL[j].clone();
    }
  }
  if (!runSeamFlows(withPrevious, prevL, prevR, prevLtoR, prevRtoL)) return false;
  if (!correctBands()) return false;
  return blendOutput(lensImages, output);
}

// Ignores the previous frame but still leaves its own strips and flows behind, so a later
// blendFrame that is not the first continues from them.
bool OpenclSeamlessBlenderImpl::blendImage(cv::InputArray images, cv::InputOutputArray output) {
  return blend(images, output, false);
}

bool OpenclSeamlessBlenderImpl::blendFrame(cv::InputArray images, cv::InputOutputArray output) {
  if (firstFrame) {
    // Cleared before the blend, so a failed first frame is not repeated as a first one; the next
    // call asks for previous flows, and seams without any start afresh.
    firstFrame = false;
    return blendImage(images, output);
  }
  return blend(images, output, true);
}

}  // namespace vlq
