// init and everything it precomputes: the sphere map, the per-lens maps and
// blend weights, and the maps between the sphere and the seam lines.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "Dewarp.h"
#include "RowBands.h"
#include "SeamlessBlender/FixedPixels.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "SeamlessBlender/SeamlessBlenderImpl.h"
#include "SeamlessBlender/SphereWeights.h"
#include "WorkerPool.h"
#include "Transform.h"
#include "llog.h"

namespace vlq {

namespace {

// A new matrix of `value`, written in row chunks on the shared workers: the
// maps of an init are tens of megabytes, and touching their pages for the
// first time costs more than the arithmetic that fills many of them.
cv::Mat filledMat(int rows, int cols, int type, const cv::Scalar& value) {
  cv::Mat m(rows, cols, type);
  runRowChunks(rows, 64, [&](int begin, int end) { m.rowRange(begin, end).setTo(value); });
  return m;
}

constexpr float kTwoPi = 6.2831855f;
constexpr double kPi = 3.14159265358979323846;

using sphere_weights::Rz;

}  // namespace

// The seam stage's driver, each seam and the second direction of each seam's
// flow run at once.
SeamlessBlenderImpl::SeamlessBlenderImpl() : seamPool(std::make_unique<WorkerPool>(16)) {}
SeamlessBlenderImpl::~SeamlessBlenderImpl() = default;

// Lenses are spaced 360 / circleNum degrees apart, and the two eyes shift by half a spacing in
// opposite directions. With 6 lenses, lens 1 has 60 degrees, 90 for the left eye and 30 for the
// right.
float SeamlessBlenderImpl::indexAngle(int lens) const {
  float angle = lens * 360.0f / circleNum;
  if (panoType == PANO_LEFT_EYE) angle += 180.0f / circleNum;
  if (panoType == PANO_RIGHT_EYE) angle -= 180.0f / circleNum;
  return angle;
}

// Added to a lens's index angle this gives the angle of its left seam, subtracted the angle of its
// right seam. With 6 lenses it is (180 - 60) / 2 = 60, so the left seam of lens 1 has 120 and the
// right seam of lens 0 has -60. Neighbours always differ by 180 like this, and sphere2Line's
// `side` flips the signs of x and y to match.
float SeamlessBlenderImpl::offsetAngle() const { return (180.0f - 360.0f / circleNum) * 0.5f; }

// Degrees between two line rows: row 0 lies at sTheta and row lineHeight - 1 at eTheta, hence the
// division by one less than the height. init refuses a lineHeight below 2, which would make the
// divisor zero.
float SeamlessBlenderImpl::addAngle() const {
  return (eTheta - sTheta) / static_cast<float>(lineHeight - 1);
}

// The radius in pixels of a cylinder whose full turn takes 360 / addAngle() rows, so a step along
// a column and a step along a row cover the same length. At 1 degree per row it is 360 / 6.283 =
// 57.3.
float SeamlessBlenderImpl::cylinderRadius() const { return 360.0f / addAngle() / kTwoPi; }

// A failed init does not bring back the earlier state: the offset and sizes are already replaced
// and the rects stay empty until a later init succeeds. The checks run before any map is built
// because the map code indexes and divides without checking again.
bool SeamlessBlenderImpl::init(const std::string& offsetString, const std::vector<int>& inWidths,
                               const std::vector<int>& inHeights, int outW, int outH) {
  // Until the new maps exist, blends are refused rather than run on stale ones.
  lineRects.clear();
  sphereRects.clear();
  setOffset(offsetString);
  inWidth = inWidths;
  inHeight = inHeights;
  outWidth = outW;
  outHeight = outH;

  // Comes before the angle helpers are used, as they divide by circleNum, and a seam needs two
  // lenses.
  if (circleNum < 2) {
    LLOG(ERROR) << "seamless blender: the offset string holds " << circleNum
                << " lenses, at least 2 are needed";
    return false;
  }
  // A NaN angle or a zero radius would give a black or smeared panorama.
  int badLens = -1;
  const std::string why = Offset::problem(offsetString, badLens);
  if (!why.empty()) {
    LLOG(ERROR) << "seamless blender: unusable offset"
                << (badLens >= 0 ? " for lens " + std::to_string(badLens) : std::string()) << ": "
                << why;
    return false;
  }
  // lensStep indexes these vectors by lens number up to n - 1. Longer vectors are accepted and
  // their extra entries ignored.
  const size_t n = static_cast<size_t>(circleNum);
  if (inWidth.size() < n || inHeight.size() < n || lensType.size() < n || cx.size() < n ||
      cy.size() < n || radius.size() < n || roll.size() < n || pitch.size() < n ||
      yaw.size() < n || width.size() < n || height.size() < n) {
    LLOG(ERROR) << "seamless blender: " << circleNum << " lenses but " << inWidth.size()
                << " input widths, " << inHeight.size() << " input heights and "
                << lensType.size() << " lens records";
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (inWidth[i] <= 1 || inHeight[i] <= 1) {
      LLOG(ERROR) << "seamless blender: input size of lens " << i << " is " << inWidth[i] << "x"
                  << inHeight[i];
      return false;
    }
  }
  // The line sizes must be at least 2, not just positive, since addAngle() divides by lineHeight -
  // 1.
  if (outWidth <= 0 || outHeight <= 0 || mapWidth <= 0 || mapHeight <= 0 || lineWidth <= 1 ||
      lineHeight <= 1) {
    LLOG(ERROR) << "seamless blender: unusable sizes: output " << outWidth << "x" << outHeight
                << ", map " << mapWidth << "x" << mapHeight << ", line " << lineWidth << "x"
                << lineHeight;
    return false;
  }
  getAlphaAndLineMap(panoType);
  return true;
}

// The argument is ignored; indexAngle reads the panoType member instead. Allocation comes first,
// then the sphere map, then the lenses, then the support masks, each stage reading what the one
// before it wrote.
void SeamlessBlenderImpl::getAlphaAndLineMap(PANOTYPE) {
  const int n = circleNum;
  const cv::Scalar zero = cv::Scalar::all(0);
  const cv::Scalar opaqueBlack(0, 0, 0, 255);
  // These two are a single map high, not stacked per lens: all lenses write into the same matrix,
  // each only at the pixels of its own blend band.
  leftLine2SphereMap = filledMat(mapHeight, mapWidth, CV_32FC2, zero);
  rightLine2SphereMap = filledMat(mapHeight, mapWidth, CV_32FC2, zero);
  leftFisheye2LineMap = filledMat(lineHeight * n, lineWidth, CV_32FC2, zero);
  rightFisheye2LineMap = filledMat(lineHeight * n, lineWidth, CV_32FC2, zero);
  leftSphereAlpha = filledMat(mapHeight * n, mapWidth, CV_32FC1, zero);
  rightSphereAlpha = filledMat(mapHeight * n, mapWidth, CV_32FC1, zero);
  leftSphereMap = filledMat(mapHeight * n, mapWidth, CV_32FC2, zero);
  rightSphereMap = filledMat(mapHeight * n, mapWidth, CV_32FC2, zero);
  leftLineImage = filledMat(lineHeight * n, lineWidth, CV_8UC4, opaqueBlack);
  rightLineImage = filledMat(lineHeight * n, lineWidth, CV_8UC4, opaqueBlack);
  flowLtoR = filledMat(lineHeight * n, lineWidth, CV_32FC2, zero);
  flowRtoL = filledMat(lineHeight * n, lineWidth, CV_32FC2, zero);
  prevLeftLineImage = filledMat(lineHeight * n, lineWidth, CV_8UC4, opaqueBlack);
  prevRightLineImage = filledMat(lineHeight * n, lineWidth, CV_8UC4, opaqueBlack);
  prevFlowLtoR = filledMat(lineHeight * n, lineWidth, CV_32FC2, zero);
  prevFlowRtoL = filledMat(lineHeight * n, lineWidth, CV_32FC2, zero);
  seamFlows = std::vector<SeamFlow>(n);
  // Stored points and weights belong to the maps being replaced.
  fixedPixels.reset();
  sphereMap = filledMat(mapHeight, mapWidth, CV_32FC3, zero);

  lineRects.clear();
  sphereRects.clear();
  for (int k = 0; k < n; ++k) {
    // Row r of lens k is row k * lineHeight + r of the stacked line matrices; the sphere matrices
    // are stacked the same way with mapHeight.
    lineRects.emplace_back(0, k * lineHeight, lineWidth, lineHeight);
    sphereRects.emplace_back(0, k * mapHeight, mapWidth, mapHeight);
  }

  // Has to be complete before the lenses start, since the weights and the line2Sphere maps of
  // every lens read it.
  getSphereMap(sphereMap, 6);
  runPerIndex(n, [this](int lens) { lensStep(lens); });
  // Needs the finished weights of all lenses, so it runs after the per-lens stage and not inside
  // it.
  buildLensSupport();
}

std::vector<int> SeamlessBlenderImpl::bandPixelsOf(const cv::Mat& alpha) const {
  std::vector<int> band;
  for (int i = 0; i < mapHeight; ++i) {
    const float* a = alpha.ptr<float>(i);
    for (int j = 0; j < mapWidth; ++j) {
      // Both comparisons are strict, so weights of exactly 0 or 1 stay out. With a mapWidth of
      // 1000, row 2, column 5 is stored as 2005.
      if (a[j] > 0.0f && a[j] < 1.0f) band.push_back(i * mapWidth + j);
    }
  }
  return band;
}

void SeamlessBlenderImpl::buildLensSupport() {
  lensSupport.create(mapHeight * circleNum, mapWidth, CV_8U);
  // A 5 x 5 kernel grows the lit area by two pixels each way, and the border must be as wide so
  // that the dilation can see across the row ends.
  const int pad = 2;
  const cv::Mat kernel(2 * pad + 1, 2 * pad + 1, CV_8U, cv::Scalar(1));
  for (int k = 0; k < circleNum; ++k) {
    cv::Mat lit, litRight;
    cv::compare(leftSphereAlpha(sphereRects[k]), 0, lit, cv::CMP_GT);
    cv::compare(rightSphereAlpha(sphereRects[k]), 0, litRight, cv::CMP_GT);
    cv::bitwise_or(lit, litRight, lit);
    // Columns wrap around the row ends; rows stop at the poles.
    cv::Mat padded, grown;
    cv::copyMakeBorder(lit, padded, pad, pad, 0, 0, cv::BORDER_REPLICATE);
    // Wrapping the already padded rows gives the corners wrapped columns too. A pixel lit in
    // column 0 thereby also marks columns mapWidth - 2 and mapWidth - 1.
    cv::copyMakeBorder(padded, padded, 0, 0, pad, pad, cv::BORDER_WRAP);
    cv::dilate(padded, grown, kernel);
    // Cuts the border off again, so mask and map pixels line up.
    grown(cv::Rect(pad, pad, mapWidth, mapHeight)).copyTo(lensSupport(sphereRects[k]));
  }

  leftBandPixels.assign(circleNum, {});
  rightBandPixels.assign(circleNum, {});
  // The outer vectors already have their full size, so each index only replaces its own element.
  runPerIndex(circleNum, [&](int k) {
    leftBandPixels[k] = bandPixelsOf(leftSphereAlpha(sphereRects[k]));
    rightBandPixels[k] = bandPixelsOf(rightSphereAlpha(sphereRects[k]));
  });

  alphaPairs.create(mapHeight * circleNum, mapWidth, CV_32FC2);
  cv::Mat pair[2] = {leftSphereAlpha, rightSphereAlpha};
  cv::merge(pair, 2, alphaPairs);

  const int words = bitWords();
  // Must start at zero, because the loop below only ever sets bits.
  lensBits = cv::Mat(mapHeight, mapWidth * words, CV_32S, cv::Scalar::all(0));
  sameBits = cv::Mat(mapHeight, mapWidth * words, CV_32S, cv::Scalar::all(0));
  runRowChunks(mapHeight, 16, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) {
      uint32_t* lit = lensBits.ptr<uint32_t>(i);
      uint32_t* agree = sameBits.ptr<uint32_t>(i);
      // Lenses share words, so they are taken one after another within a row, and the work is
      // divided by rows, which share none.
      for (int k = 0; k < circleNum; ++k) {
        const uchar* support = lensSupport.ptr<uchar>(k * mapHeight + i);
        const float* l = leftSphereAlpha.ptr<float>(k * mapHeight + i);
        const float* r = rightSphereAlpha.ptr<float>(k * mapHeight + i);
        const uint32_t bit = 1u << (k % 32);
        for (int j = 0; j < mapWidth; ++j) {
          // With 40 lenses a pixel has 2 words, and lens 33 at column 10 uses word 10 * 2 + 1 =
          // 21, bit 1.
          const size_t at = static_cast<size_t>(j) * words + k / 32;
          if (support[j]) lit[at] |= bit;
          const bool band = (l[j] > 0.0f && l[j] < 1.0f) || (r[j] > 0.0f && r[j] < 1.0f);
          if (!band) agree[at] |= bit;
        }
      }
    }
  });
}

// Builds everything that belongs to one lens. Runs at the same time as the other lenses' steps and
// writes only this lens's slices of the stacked matrices, plus its band pixels in the two shared
// line2Sphere maps.
void SeamlessBlenderImpl::lensStep(int i) {
  // Starts as the identity and is turned in place by each call. Rotations do not commute, so the
  // order pitch, yaw, roll is part of the result.
  float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Transform::rotPitch(pitch[i] + 90.0f, r);
  Transform::rotYaw(yaw[i], r);
  Transform::rotRoll(roll[i], r);

  // These are views into the stacked members, so writing to them fills the members directly.
  cv::Mat leftMap = leftSphereMap(sphereRects[i]);
  cv::Mat rightMap = rightSphereMap(sphereRects[i]);
  // Row blocks of the map as regions: each row is worked out as in the whole
  // map, and the six lenses' blocks share the cores.
  runRowChunks(mapHeight, 32, [&](int begin, int end) {
    Dewarp::getMap(leftMap.ptr<float>(begin), cx[i], cy[i], radius[i], width[i], height[i],
                   inWidth[i], inHeight[i], mapWidth, mapHeight, lensType[i], r, 0, begin,
                   mapWidth, end - begin, 0.0f, 0.0f, MAPTYPE(0));
  });
  // Both sides start out equal. sameBits relies on this: outside the bands the two maps keep
  // holding the same pair.
  leftMap.copyTo(rightMap);

  cv::Mat leftAlpha = leftSphereAlpha(sphereRects[i]);
  cv::Mat rightAlpha = rightSphereAlpha(sphereRects[i]);
  getMidSphereAlpha(leftAlpha, i, 6);
  // The copy has to be made before the ramps are applied, or the right weights would also carry
  // the left ramp.
  leftAlpha.copyTo(rightAlpha);
  getLeftSphereAlpha(leftAlpha, i, 6);
  getRightSphereAlpha(rightAlpha, i, 6);

  // Scratch shared by both sides: the left positions must be merged into leftLineMap before the
  // right ones overwrite them.
  cv::Mat line = cv::Mat(lineHeight, lineWidth, CV_32FC2, cv::Scalar::all(0));
  cv::Mat leftLineMap = leftFisheye2LineMap(lineRects[i]);
  cv::Mat rightLineMap = rightFisheye2LineMap(lineRects[i]);
  getLeftSphere2LineMap(line, i, 6);
  // Joins two lookups, line pixel to sphere-map position and sphere-map pixel to fisheye position,
  // so a line can be resampled straight from the lens image.
  Transform::mapMerge(line.ptr<float>(), leftMap.ptr<float>(), leftLineMap.ptr<float>(),
                      lineWidth, lineHeight, mapWidth, mapHeight);
  getRightSphere2LineMap(line, i, 6);
  Transform::mapMerge(line.ptr<float>(), rightMap.ptr<float>(), rightLineMap.ptr<float>(),
                      lineWidth, lineHeight, mapWidth, mapHeight);

  // Comes after the ramps, as the weights decide which pixels get a position.
  getLeftLine2SphereMap(leftLine2SphereMap, leftAlpha, i, 6);
  getRightLine2SphereMap(rightLine2SphereMap, rightAlpha, i, 6);
}

void SeamlessBlenderImpl::getSphereMap(cv::Mat& out, int threads) {
  sphere_weights::fillSphereMap(out, mapWidth, mapHeight, threads);
}

void SeamlessBlenderImpl::getMidSphereAlpha(cv::Mat& alpha, int lens, int threads) {
  sphere_weights::fillExclusiveZone(alpha, sphereMap, indexAngle(lens), offsetAngle(), blendAngle,
                                    threads);
}

void SeamlessBlenderImpl::getLeftSphereAlpha(cv::Mat& alpha, int lens, int threads) {
  sphere_weights::fillSeamRamp(alpha, sphereMap, indexAngle(lens) + offsetAngle(), true,
                               circleNum, blendAngle, threads);
}

void SeamlessBlenderImpl::getRightSphereAlpha(cv::Mat& alpha, int lens, int threads) {
  sphere_weights::fillSeamRamp(alpha, sphereMap, indexAngle(lens) - offsetAngle(), false,
                               circleNum, blendAngle, threads);
}

namespace {

// Fills a line-sized map with the sphere-map position of every line pixel.
// `side` is -1 for a left line (columns run against x) and +1 for a right one.
void sphere2Line(cv::Mat& lineMap, const Rz& r, int side, int lineW, int lineH, float addAngle,
                 float sTheta, float cylinderRadius, int mapW, int mapH, int threads) {
  // Columns are measured from the middle one: with 5 columns the centre is 2 and the offsets run
  // from -2 to 2.
  const float centre = (lineW - 1) * 0.5f;
  runRowBands(lineH, threads, [&](int begin, int end) {
    for (int row = begin; row < end; ++row) {
      const float t = static_cast<float>((row * addAngle + sTheta) * kPi / 180.0);
      const float s = std::sin(t), co = std::cos(t);
      float* out = lineMap.ptr<float>(row);
      for (int j = 0; j < lineW; ++j) {
        // A point on a cylinder of radius 1 that lies along the x axis: the column gives the
        // distance along the axis, the row's angle the place around it, counted from +z.
        const float p[3] = {side * (static_cast<float>(j) - centre) / cylinderRadius, side * s,
                            co};
        float q[3] = {r.row0(p), r.row1(p), r.row2(p)};
        // Scaling to length 1 moves the point from the cylinder onto the sphere.
        const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        q[0] /= len;
        q[1] /= len;
        q[2] /= len;
        const float lon = std::atan2(q[1], q[0]);
        // Rounding can push the value slightly past 1, where acos would return NaN.
        const float pol = std::acos(std::clamp(q[2], -1.0f, 1.0f));
        // lon lies within half a turn of zero, so adding three turns keeps the fmod operand
        // positive. Columns run against longitude: a quarter turn gives 5.5 pi, which leaves 1.5
        // pi, column 750 of 1000.
        out[2 * j] = std::fmod(3.0f * kTwoPi - lon, kTwoPi) * mapW / kTwoPi;
        out[2 * j + 1] = static_cast<float>(static_cast<double>(pol * mapH) / kPi);
      }
    }
  });
}

}  // namespace

void SeamlessBlenderImpl::getLeftSphere2LineMap(cv::Mat& lineMap, int lens, int threads) {
  // The angle has the opposite sign in getLeftLine2SphereMap, which maps the other way; the right
  // side is paired likewise.
  const Rz r(-(indexAngle(lens) + offsetAngle()));
  sphere2Line(lineMap, r, -1, lineWidth, lineHeight, addAngle(), sTheta, cylinderRadius(),
              mapWidth, mapHeight, threads);
}

void SeamlessBlenderImpl::getRightSphere2LineMap(cv::Mat& lineMap, int lens, int threads) {
  const Rz r(-(indexAngle(lens) - offsetAngle()));
  sphere2Line(lineMap, r, +1, lineWidth, lineHeight, addAngle(), sTheta, cylinderRadius(),
              mapWidth, mapHeight, threads);
}

namespace {

// Inverse of sphere2Line on the band pixels (0 < weight < 1) of one lens side.
void line2Sphere(cv::Mat& out, const cv::Mat& alpha, const cv::Mat& sphereMap, const Rz& r,
                 int side, int lineW, float addAngle, float sTheta, float cylinderRadius,
                 int mapW, int mapH, int threads) {
  const float centre = (lineW - 1) * 0.5f;
  runRowBands(mapH, threads, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) {
      const float* a = alpha.ptr<float>(i);
      const float* dir = sphereMap.ptr<float>(i);
      float* o = out.ptr<float>(i);
      for (int j = 0; j < mapW; ++j) {
        // Skipped pixels keep their value, which matters because `out` is shared and may hold
        // another lens's band there.
        if (!(a[j] > 0.0f && a[j] < 1.0f)) continue;
        const float* v = dir + 3 * j;
        float q[3] = {r.row0(v), r.row1(v), r.row2(v)};
        const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        q[0] /= len;
        q[1] /= len;
        q[2] /= len;
        // Distance from the x axis. Dividing by it pushes the sphere point back out to the
        // cylinder of radius 1, undoing the normalisation in sphere2Line.
        const float k = std::sqrt(q[1] * q[1] + q[2] * q[2]);
        float x;
        double t;
        // Undoes the sign flips of `side`. With centre 50, radius 57.3 and q[0] / k = 0.1, a left
        // line gives x = 44.27 and a right one 55.73.
        if (side < 0) {
          x = centre - (q[0] / k) * cylinderRadius;
          t = std::atan2(double(-q[1]), double(q[2]));
        } else {
          x = static_cast<float>(double(centre) + double((q[0] / k) * cylinderRadius));
          t = std::atan2(double(q[1]), double(q[2]));
        }
        // atan2 gives negative angles for half the circle; the added turn makes -90 into 270.
        const float deg = static_cast<float>(std::fmod(t / 0.017453292 + 360.0, 360.0));
        o[2 * j] = x;
        // Inverts row * addAngle + sTheta: 90 degrees with sTheta 60 and a step of 0.5 is row 60.
        // The row is not clamped, so it can lie outside the line.
        o[2 * j + 1] = (deg - sTheta) / addAngle;
      }
    }
  });
}

}  // namespace

void SeamlessBlenderImpl::getLeftLine2SphereMap(cv::Mat& out, const cv::Mat& alpha, int lens,
                                                int threads) {
  const Rz r(indexAngle(lens) + offsetAngle());
  line2Sphere(out, alpha, sphereMap, r, -1, lineWidth, addAngle(), sTheta, cylinderRadius(),
              mapWidth, mapHeight, threads);
}

void SeamlessBlenderImpl::getRightLine2SphereMap(cv::Mat& out, const cv::Mat& alpha, int lens,
                                                 int threads) {
  const Rz r(indexAngle(lens) - offsetAngle());
  line2Sphere(out, alpha, sphereMap, r, +1, lineWidth, addAngle(), sTheta, cylinderRadius(),
              mapWidth, mapHeight, threads);
}

}  // namespace vlq
