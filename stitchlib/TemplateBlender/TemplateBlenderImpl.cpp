/*
 * Blends the images of several lenses into one panorama on the CPU, as a weighted average for each
 * output pixel. init reads the offset string, checks the sizes and builds a position map and a
 * weight image per lens, plus one sphere map of directions that they share. setAlpha can then
 * replace the weights, and setRotation turns the panorama without rebuilding the maps. blendImage
 * checks its inputs and leaves the pixel work to alphaBlend. The ready flag keeps the order: masks
 * and blends are refused until init has succeeded.
 */
#include "TemplateBlender/TemplateBlenderImpl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "Dewarp.h"
#include "RowBands.h"
#include "SeamlessBlender/BlendInputs.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "SeamlessBlender/SphereWeights.h"
#include "Transform.h"
#include "llog.h"

namespace vlq {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr const char* kWho = "template blender";

// Centre longitude of a lens's sector and half the sector, in degrees; the
// eyes' sectors are turned by half a sector either way.
float centreYaw(int lens, int lensCount, PANOTYPE type) {
  // Lens 1 of 4 is centred at 90 degrees, which becomes 135 for the left eye and 45 for the right.
  // Lens 0 of the right eye gives -45, so the result can be negative.
  float a = static_cast<float>(lens) * (360.0f / static_cast<float>(lensCount));
  if (type == PANO_LEFT_EYE) a += 180.0f / static_cast<float>(lensCount);
  if (type == PANO_RIGHT_EYE) a += -180.0f / static_cast<float>(lensCount);
  return a;
}

// Gives 0 for 2 lenses, 30 for 3 and 45 for 4. The seam ramps are placed this far to either side
// of the centre.
float halfSector(int lensCount) { return (180.0f - 360.0f / static_cast<float>(lensCount)) * 0.5f; }

// Existing weights are kept, because three fill steps write into the same image in turn. Pixels
// that none of them writes stay at 0.
void prepareAlpha(cv::Mat& alpha, int mapW, int mapH) {
  if (alpha.empty()) alpha = cv::Mat::zeros(mapH, mapW, CV_32F);
}

// Rows outside the image are ignored, so an image of a single row passes through unchanged.
void copyRow(cv::Mat& image, int from, int to) {
  if (from < 0 || to < 0 || from >= image.rows || to >= image.rows) return;
  image.row(from).copyTo(image.row(to));
}

}  // namespace

TemplateBlenderImpl::TemplateBlenderImpl() = default;
TemplateBlenderImpl::~TemplateBlenderImpl() = default;

// Takes effect at the next blend without a new init, since the maps and weights do not depend on
// it.
void TemplateBlenderImpl::setRotation(cv::InputArray rot) {
  blend_inputs::takeRotation(rot, rotation, kWho);
}

bool TemplateBlenderImpl::checkSizes() const {
  // centreYaw divides by the lens count, and for one lens halfSector would be negative: (180 -
  // 360) / 2 = -90.
  if (circleNum < 2) {
    LLOG(ERROR) << kWho << ": the offset string holds " << circleNum
                << " lenses, at least 2 are needed";
    return false;
  }
  const size_t n = static_cast<size_t>(circleNum);
  // lensStep indexes these lists by lens number without checking again. Longer lists pass, and
  // their extra entries go unused.
  if (inWidth.size() < n || inHeight.size() < n || lensType.size() < n || cx.size() < n ||
      cy.size() < n || radius.size() < n || roll.size() < n || pitch.size() < n || yaw.size() < n ||
      width.size() < n || height.size() < n) {
    LLOG(ERROR) << kWho << ": " << circleNum << " lenses but " << inWidth.size()
                << " input widths, " << inHeight.size() << " input heights and " << lensType.size()
                << " lens records";
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (inWidth[i] <= 1 || inHeight[i] <= 1) {
      LLOG(ERROR) << kWho << ": input size of lens " << i << " is " << inWidth[i] << "x"
                  << inHeight[i];
      return false;
    }
  }
  if (outWidth <= 0 || outHeight <= 0 || mapWidth <= 0 || mapHeight <= 0) {
    LLOG(ERROR) << kWho << ": unusable sizes: output " << outWidth << "x" << outHeight << ", map "
                << mapWidth << "x" << mapHeight;
    return false;
  }
  return true;
}

bool TemplateBlenderImpl::init(const std::string& offsetString, const std::vector<int>& inWidths,
                               const std::vector<int>& inHeights, int outW, int outH) {
  // A new init starts from cleared weights (a new blend angle or offset must
  // not keep old ones), and blends wait until it has succeeded.
  ready = false;
  alphas.clear();
  maps.clear();
  // Has to come before checkSizes, which reads the lens count and the lens lists taken from the
  // offset string.
  setOffset(offsetString);
  inWidth = inWidths;
  inHeight = inHeights;
  outWidth = outW;
  outHeight = outH;
  // The new sizes are already stored at this point and the previous setup is not restored, so
  // after a failure another init is needed before a blend.
  if (!checkSizes()) return false;
  getAlphaAndLineMap(panoType);
  ready = true;
  return true;
}

void TemplateBlenderImpl::getAlphaAndLineMap(PANOTYPE type) {
  // Both lists get their full length before the lens steps start, so that no step has to grow a
  // list others are using; each step writes its own entries alone.
  alphas.resize(circleNum);
  maps.resize(circleNum);
  if (sphereMap.rows != mapHeight || sphereMap.cols != mapWidth) {
    sphereMap = cv::Mat::zeros(mapHeight, mapWidth, CV_32FC3);
  }
  // Must be filled before the lens steps, which read it for their weights.
  getSphereMap(sphereMap, mapWidth, mapHeight, 6);
  runPerIndex(circleNum, [&](int lens) { lensStep(lens, type); });
}

void TemplateBlenderImpl::lensStep(int i, PANOTYPE type) {
  // The three turns are gathered in one matrix that starts as the identity. Rotations do not
  // commute, so their order matters. A stored pitch of 0 enters as 90 degrees.
  float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Dewarp::rotPitch(pitch[i] + 90.0f, r);
  Dewarp::rotYaw(yaw[i], r);
  Dewarp::rotRoll(roll[i], r);
  maps[i] = cv::Mat::zeros(mapHeight, mapWidth, CV_32FC2);
  Dewarp::getMap(maps[i].ptr<float>(), cx[i], cy[i], radius[i], width[i], height[i], inWidth[i],
                 inHeight[i], mapWidth, mapHeight, lensType[i], r, 0, 0, 0, 0, 0.0f, 0.0f,
                 MAPTYPE_PIXEL);
  // The zone and the two seam ramps go into one weight image. init cleared the list, so the first
  // of these calls allocates it.
  getSphereAlpha(alphas[i], mapWidth, mapHeight, i, circleNum, sphereMap, type, 6);
  getLeftSphereAlpha(alphas[i], mapWidth, mapHeight, i, circleNum, sphereMap, type, 6);
  getRightSphereAlpha(alphas[i], mapWidth, mapHeight, i, circleNum, sphereMap, type, 6);
}

// An image that already exists is filled in place and must therefore be w by h; getAlphaAndLineMap
// sees to that.
void TemplateBlenderImpl::getSphereMap(cv::Mat& image, int w, int h, int threads) {
  if (image.empty()) image = cv::Mat::zeros(h, w, CV_32FC3);
  sphere_weights::fillSphereMap(image, w, h, threads);
}

void TemplateBlenderImpl::getSphereAlpha(cv::Mat& alpha, int mapW, int mapH, int lens,
                                         int lensCount, const cv::Mat& sphere, PANOTYPE type,
                                         int threads) {
  prepareAlpha(alpha, mapW, mapH);
  sphere_weights::fillExclusiveZone(alpha, sphere, centreYaw(lens, lensCount, type),
                                    halfSector(lensCount), blendAngle, threads);
}

// Places the ramp at the upper end of the sector: for lens 1 of 4 in a mono panorama at 90 + 45 =
// 135 degrees.
void TemplateBlenderImpl::getLeftSphereAlpha(cv::Mat& alpha, int mapW, int mapH, int lens,
                                             int lensCount, const cv::Mat& sphere, PANOTYPE type,
                                             int threads) {
  prepareAlpha(alpha, mapW, mapH);
  sphere_weights::fillSeamRamp(alpha, sphere,
                               centreYaw(lens, lensCount, type) + halfSector(lensCount), true,
                               lensCount, blendAngle, threads);
  // Row 0 lies at the pole, where longitude has no meaning, so it takes the weights of the row
  // below.
  copyRow(alpha, 1, 0);
}

// The counterpart at the lower end: for lens 1 of 4 in mono at 90 - 45 = 45 degrees.
void TemplateBlenderImpl::getRightSphereAlpha(cv::Mat& alpha, int mapW, int mapH, int lens,
                                              int lensCount, const cv::Mat& sphere, PANOTYPE type,
                                              int threads) {
  prepareAlpha(alpha, mapW, mapH);
  sphere_weights::fillSeamRamp(alpha, sphere,
                               centreYaw(lens, lensCount, type) - halfSector(lensCount), false,
                               lensCount, blendAngle, threads);
  copyRow(alpha, 1, 0);
}

void TemplateBlenderImpl::setAlpha(cv::InputArray masks) {
  // The weights are cleared by each init, so masks have to be given again after it.
  if (!ready || static_cast<int>(alphas.size()) != circleNum) {
    LLOG(ERROR) << kWho << ": masks given before a successful init; weights unchanged";
    return;
  }
  // getMatVector would split a single matrix into its rows, so just lists of images are let
  // through.
  if (masks.kind() != cv::_InputArray::STD_VECTOR_MAT &&
      masks.kind() != cv::_InputArray::STD_ARRAY_MAT &&
      masks.kind() != cv::_InputArray::STD_VECTOR_UMAT) {
    LLOG(ERROR) << kWho << ": the masks must be a vector of images; weights unchanged";
    return;
  }
  std::vector<cv::Mat> list;
  masks.getMatVector(list);
  if (static_cast<int>(list.size()) < circleNum) {
    LLOG(ERROR) << kWho << ": " << list.size() << " masks given for " << circleNum
                << " lenses; weights unchanged";
    return;
  }
  // The masks are all checked before the first is stored, so a bad one cannot leave a mixture of
  // old and new weights.
  for (int i = 0; i < circleNum; ++i) {
    if (list[i].empty() || list[i].type() != CV_32FC1) {
      LLOG(ERROR) << kWho << ": mask of lens " << i << " is not a single-channel float image (type "
                  << list[i].type() << ", " << list[i].cols << "x" << list[i].rows
                  << "); weights unchanged";
      return;
    }
  }
  for (int i = 0; i < circleNum; ++i) {
    cv::Mat resized;
    // alphaBlend reads weights and maps at the same position, so masks are brought to the map
    // size. The result is a new image, and later changes to the caller's mask do not reach it.
    cv::resize(list[i], resized, cv::Size(mapWidth, mapHeight), 0, 0, cv::INTER_LINEAR);
    alphas[i] = resized;
  }
}

bool TemplateBlenderImpl::blendImage(cv::InputArray images, cv::InputOutputArray output) {
  if (!ready || static_cast<int>(maps.size()) != circleNum) {
    LLOG(ERROR) << kWho << ": blend before a successful init";
    return false;
  }
  std::vector<cv::Mat> lensImages;
  // The inputs are checked before the output is touched, so unusable images leave it as it was.
  if (!blend_inputs::collectLensImages(images, circleNum, inWidth, inHeight, false, kWho,
                                       lensImages)) {
    return false;
  }
  cv::Mat region;
  // Nothing is copied back after alphaBlend, so region has to share its pixels with the output.
  if (!blend_inputs::prepareRegion(output, outROI, outWidth, outHeight, kWho, region)) {
    return false;
  }
  alphaBlend(lensImages, region, maps, alphas, sphereMap, rotation, mapWidth, mapHeight, outWidth,
             outHeight, 6);
  return true;
}

void TemplateBlenderImpl::alphaBlend(const std::vector<cv::Mat>& images, cv::Mat& region,
                                     const std::vector<cv::Mat>& lensMaps,
                                     const std::vector<cv::Mat>& lensAlphas, const cv::Mat& sphere,
                                     const cv::Mat& rot, int mapW, int mapH, int outW, int outH,
                                     int threads) {
  const int n = circleNum;
  // Maps and weights may differ in size from the output: with a map 1000 wide and an output 2000
  // wide, column 100 reads at u = 50.
  const float sx = static_cast<float>(mapW) / static_cast<float>(outW);
  const float sy = static_cast<float>(mapH) / static_cast<float>(outH);
  const bool rotate = !rot.empty();
  // Each band writes its own rows and otherwise just reads shared data, so bands need no locking.
  runRowBands(outH, threads, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      uchar* out = region.ptr<uchar>(y);
      for (int x = 0; x < outW; ++x) {
        float u = static_cast<float>(x) * sx, v = static_cast<float>(y) * sy;
        // With a rotation, the direction at (u, v) is taken from the sphere map, turned, and
        // changed back into a map position. The weights and maps themselves stay as init built
        // them.
        if (rotate) {
          float q[3], r[3];
          Transform::slerpFloat(sphere.ptr<float>(), u, v, q, mapW, mapH, 3);
          for (int row = 0; row < 3; ++row) {
            const float* m = rot.ptr<float>(row);
            r[row] = m[0] * q[0] + m[1] * q[1] + m[2] * q[2];
          }
          // Interpolating between directions shortens them a little, and the angles below need
          // unit length.
          const float len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
          for (float& c : r) c /= len;
          // Rounding can leave the value just above 1, for which acos would return NaN; the clamp
          // prevents that.
          const float theta = std::acos(std::clamp(r[2], -1.0f, 1.0f));
          // atan2 returns -pi to pi; adding a full turn and taking the remainder moves this to 0
          // to 2 pi, so -pi/2 becomes 3 pi/2.
          const float phi = std::fmod(std::atan2(r[1], r[0]) + kTwoPi, kTwoPi);
          // Longitude runs against u: phi = pi/2 gives three quarters of the map width. In the
          // next line theta = pi/2 gives half the map height.
          u = static_cast<float>(mapW) * (kTwoPi - phi) / kTwoPi;
          v = static_cast<float>(static_cast<double>(static_cast<float>(mapH) * theta) / M_PI);
        }
        float weight = 0.0f;
        float sum[3] = {0.0f, 0.0f, 0.0f};
        for (int k = 0; k < n; ++k) {
          float a = 0.0f;
          Transform::slerpFloat(lensAlphas[k].ptr<float>(), u, v, &a, mapW, mapH, 1);
          // Written as a negation so that NaN is skipped along with zero and negative weights. It
          // also saves the colour lookup for lenses that do not contribute.
          if (!(a > 0.0f)) continue;
          const cv::Mat& img = images[k];
          float colour[3];
          Transform::slerpColor(img.data, lensMaps[k].ptr<float>(), u, v, colour, img.cols,
                                img.rows, mapW, mapH, 3, MAPTYPE_PIXEL);
          sum[0] += a * colour[0];
          sum[1] += a * colour[1];
          sum[2] += a * colour[2];
          weight += a;
        }
        // Dividing by the sum means the weights need not add up to 1: 100 at weight 0.5 and 200 at
        // 0.25 give 100 / 0.75 = 133.3, stored as 133. A pixel without any weight keeps what the
        // output held before.
        if (weight > 0.0f) {
          for (int ch = 0; ch < 3; ++ch) {
            const int value = static_cast<int>(sum[ch] / weight + 0.5f);
            out[3 * x + ch] = static_cast<uchar>(std::clamp(value, 0, 255));
          }
        }
      }
    }
  });
  // The pole rows take their neighbours.
  copyRow(region, 1, 0);
  copyRow(region, outH - 1, outH - 2);
}

}  // namespace vlq
