// The per-image half of the CPU seamless blender: seam lines, optical flow
// across every seam, flow-corrected band maps and the weighted blend.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <opencv2/imgproc.hpp>

#include "Dewarp.h"
#include "BilinearLanes.h"
#include "BilinearSampler.h"
#include "RowBands.h"
#include "SeamlessBlender/BlendInputs.h"
#include "SeamlessBlender/MapPoints.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "SeamlessBlender/SeamlessBlenderImpl.h"
#include "SeamlessBlender/SeamFlow.h"
#include "Transform.h"
#include "llog.h"

namespace vlq {

void SeamlessBlenderImpl::setRotation(cv::InputArray rot) {
  blend_inputs::takeRotation(rot, rotation, "seamless blender");
}

bool SeamlessBlenderImpl::checkBlendInputs(cv::InputArray images,
                                           std::vector<cv::Mat>& lensImages) const {
  if (sphereRects.empty() || static_cast<int>(sphereRects.size()) != circleNum) {
    LLOG(ERROR) << "seamless blender: blend before a successful init";
    return false;
  }
  return blend_inputs::collectLensImages(images, circleNum, inWidth, inHeight, true,
                                         "seamless blender", lensImages);
}

bool SeamlessBlenderImpl::prepareOutput(cv::InputOutputArray output, cv::Mat& region) {
  return blend_inputs::prepareRegion(output, outROI, outWidth, outHeight, "seamless blender",
                                     region);
}

void SeamlessBlenderImpl::makeLineImages(int s, const std::vector<cv::Mat>& images) {
  const int l = s, r = (s + 1) % circleNum;
  cv::Mat leftLine = leftLineImage(lineRects[s]);
  cv::Mat rightLine = rightLineImage(lineRects[s]);
  cv::Mat leftMap = rightFisheye2LineMap(lineRects[l]);
  cv::Mat rightMap = leftFisheye2LineMap(lineRects[r]);
  Dewarp::getImage(images[l].data, leftLine.data, leftMap.ptr<float>(), inWidth[l],
                   inHeight[l], lineWidth, lineHeight, images[l].channels(), 4);
  Dewarp::getImage(images[r].data, rightLine.data, rightMap.ptr<float>(), inWidth[r],
                   inHeight[r], lineWidth, lineHeight, images[r].channels(), 4);
}

void SeamlessBlenderImpl::rebuildBandMaps(int s) {
  const int l = s, r = (s + 1) % circleNum;
  cv::Mat lMap = rightSphereMap(sphereRects[l]);
  getLineSphereMap(rightFisheye2LineMap(lineRects[l]), flowRtoL(lineRects[s]),
                   rightSphereAlpha(sphereRects[l]), rightLine2SphereMap, lMap,
                   rightBandPixels[l]);
  cv::Mat rMap = leftSphereMap(sphereRects[r]);
  getLineSphereMap(leftFisheye2LineMap(lineRects[r]), flowLtoR(lineRects[s]),
                   leftSphereAlpha(sphereRects[r]), leftLine2SphereMap, rMap,
                   leftBandPixels[r]);
}

void SeamlessBlenderImpl::seamStep(int s, const std::vector<cv::Mat>& images) {
  makeLineImages(s, images);
  cv::Mat leftLine = leftLineImage(lineRects[s]);
  cv::Mat rightLine = rightLineImage(lineRects[s]);
  cv::Mat ltor = flowLtoR(lineRects[s]);
  cv::Mat rtol = flowRtoL(lineRects[s]);
  getOpticalFlow(leftLine, rightLine, ltor, rtol);
  rebuildBandMaps(s);
}

void SeamlessBlenderImpl::frameSeamStep(int s, const std::vector<cv::Mat>& images) {
  cv::Mat prevLeft = leftLineImage(lineRects[s]).clone();
  cv::Mat prevRight = rightLineImage(lineRects[s]).clone();
  makeLineImages(s, images);
  cv::Mat prevFlowLtoR = flowLtoR(lineRects[s]).clone();
  cv::Mat prevFlowRtoL = flowRtoL(lineRects[s]).clone();
  cv::Mat leftLine = leftLineImage(lineRects[s]);
  cv::Mat rightLine = rightLineImage(lineRects[s]);
  cv::Mat ltor = flowLtoR(lineRects[s]);
  cv::Mat rtol = flowRtoL(lineRects[s]);
  getOpticalFlow(leftLine, rightLine, ltor, rtol, prevLeft, prevRight, prevFlowLtoR,
                 prevFlowRtoL);
  rebuildBandMaps(s);
}

void SeamlessBlenderImpl::getOpticalFlow(cv::Mat& left, cv::Mat& right, cv::Mat& outLtoR,
                                         cv::Mat& outRtoL) {
  seam_flow::compute(left, right, outLtoR, outRtoL);
}

void SeamlessBlenderImpl::getOpticalFlow(cv::Mat& left, cv::Mat& right, cv::Mat& outLtoR,
                                         cv::Mat& outRtoL, cv::Mat& prevLeft,
                                         cv::Mat& prevRight, cv::Mat& prevFlowLtoR,
                                         cv::Mat& prevFlowRtoL) {
  seam_flow::compute(left, right, outLtoR, outRtoL, prevLeft, prevRight, prevFlowLtoR, prevFlowRtoL);
}

void SeamlessBlenderImpl::getLineSphereMap(const cv::Mat& fisheye2Line, const cv::Mat& flow,
                                           const cv::Mat& alpha, const cv::Mat& line2Sphere,
                                           cv::Mat& finalMap, int, int) {
  getLineSphereMap(fisheye2Line, flow, alpha, line2Sphere, finalMap, bandPixelsOf(alpha));
}

// A few per cent of the map: one thread per call (the six seams run side by
// side), samplers inline.
void SeamlessBlenderImpl::getLineSphereMap(const cv::Mat& fisheye2Line, const cv::Mat& flow,
                                           const cv::Mat& alpha, const cv::Mat& line2Sphere,
                                           cv::Mat& finalMap, const std::vector<int>& bandPixels) {
  const int lw = lineWidth, lh = lineHeight;
  const float maxX = static_cast<float>(lw - 1), maxY = static_cast<float>(lh - 1);
  const float* flowData = flow.ptr<float>();
  const float* lineMap = fisheye2Line.ptr<float>();
  for (const int p : bandPixels) {
    const int i = p / mapWidth, j = p % mapWidth;
    const float w = alpha.ptr<float>(i)[j];
    const float* pos = line2Sphere.ptr<float>(i) + 2 * j;
    const float x = pos[0], y = pos[1];
    float f[2];
    bilinear::sample(flowData, x, y, f, lw, lh, 2, 2);
    float xs = x + (1.0f - w) * f[0];
    float ys = y + (1.0f - w) * f[1];
    if (!(xs >= 0.0f)) xs = 0.0f;
    if (xs > maxX) xs = maxX;
    if (!(ys >= 0.0f)) ys = 0.0f;
    if (ys > maxY) ys = maxY;
    bilinear::sample(lineMap, xs, ys, finalMap.ptr<float>(i) + 2 * j, lw, lh, 2, 2);
  }
}

namespace {

// Where an output pixel samples the maps, and the map pixel whose lens bits
// say which lenses can have weight there.
struct MapPoint {
  int x0, x1, y0, y1;
  float a, b;
  size_t at;
};

using map_points::nearestColumn;
using map_points::nearestRow;

// Colours (channels in lanes 0-2), map pairs and (left, right) weight pairs
// are worked on four lanes at a time, each lane as the scalar sampler does.
using lanes::Lanes;

inline Lanes mix(Lanes v00, Lanes v10, Lanes v01, Lanes v11, const bilinear::Tap& t) {
  return lanes::mix(v00, v10, v01, v11, t.w00, t.w10, t.w01, t.w11);
}

// The three bytes of pixel p; pixel `last` is the image's last.
inline Lanes texelAt(const uchar* image, size_t p, size_t last) {
  return lanes::texelAt(image + 3 * p, 3, p < last);
}

// (int)(sum / weight + 0.5) per channel, held at 255.
inline void storeMean(Lanes sum, float weight, uchar* out) {
  int v[4];
  lanes::truncate(lanes::plus(lanes::divided(sum, weight), 0.5f), v);
  for (int ch = 0; ch < 3; ++ch) out[ch] = static_cast<uchar>(v[ch] > 255 ? 255 : v[ch]);
}

inline Lanes pairAt(const float* base, size_t p) { return lanes::pairAt(base, p); }

// A map pair or weight pair at the tap.
inline Lanes samplePair(const float* base, const bilinear::Tap& t) {
  return mix(pairAt(base, t.p00), pairAt(base, t.p10), pairAt(base, t.p01), pairAt(base, t.p11),
             t);
}

// The image's colour at a mapped position; as Transform::slerpColor.
inline Lanes sampleColour(const uchar* image, Lanes position, int w, int h, size_t last) {
  const bilinear::Tap c = bilinear::tap(position.first(), position.second(), w, h);
  return mix(texelAt(image, c.p00, last), texelAt(image, c.p10, last),
             texelAt(image, c.p01, last), texelAt(image, c.p11, last), c);
}

}  // namespace

// Every weight, map and image sample is the bilinear sample of the plain
// samplers at the same point, and sums and weights add up in lens order,
// left side before right, so the bytes do not depend on how rows are shared
// out. The weights and both maps of all lenses share one tap per pixel. Where
// a lens's two maps agree on all four map pixels of the tap (outside its
// bands, see sameBits) its right-side colour is the left-side one.
bool SeamlessBlenderImpl::alphaBlend(const std::vector<cv::Mat>& images, cv::Mat& region,
                                     int /*rows are shared out over every core*/) {
  blendPixels(images, region, kAllPixels);
  copyPoleRows(region);
  return true;
}

void SeamlessBlenderImpl::copyPoleRows(cv::Mat& region) const {
  if (outHeight >= 2) {
    const size_t bytes = static_cast<size_t>(outWidth) * 3;
    std::memcpy(region.ptr<uchar>(0), region.ptr<uchar>(1), bytes);
    std::memcpy(region.ptr<uchar>(outHeight - 2), region.ptr<uchar>(outHeight - 1), bytes);
  }
}

void SeamlessBlenderImpl::blendPixels(const std::vector<cv::Mat>& images, cv::Mat& region,
                                      PixelSet set) const {
  const int n = circleNum;
  const int mw = mapWidth, mh = mapHeight;
  const int words = bitWords();
  const float sx = static_cast<float>(mapWidth) / static_cast<float>(outWidth);
  const float sy = static_cast<float>(mapHeight) / static_cast<float>(outHeight);
  std::vector<const float*> lm(n), rm(n);
  std::vector<const uchar*> pixels(n);
  std::vector<int> iw(n), ih(n);
  for (int k = 0; k < n; ++k) {
    lm[k] = leftSphereMap.ptr<float>(k * mh);
    rm[k] = rightSphereMap.ptr<float>(k * mh);
    pixels[k] = images[k].data;
    iw[k] = images[k].cols;
    ih[k] = images[k].rows;
  }
  const uint32_t* bits = lensBits.ptr<uint32_t>();
  const uint32_t* same = sameBits.ptr<uint32_t>();
  const float* dirs = sphereMap.ptr<float>();
  float m[9];
  const bool rotate = map_points::rotationRows(rotation, m);

  // Without a rotation a pixel's map point is its column's half and its
  // row's half.
  struct Column {
    int x0, x1, jx;
    float a;
  };
  std::vector<Column> columns;
  if (!rotate) {
    columns.resize(outWidth);
    for (int c = 0; c < outWidth; ++c) {
      const float x = c * sx;
      Column& col = columns[c];
      bilinear::tapColumns(x, mw, col.x0, col.x1, col.a);
      col.jx = nearestColumn(x, mw);
    }
  }

  const float* pairs = alphaPairs.ptr<float>();
  const size_t lensPixels = static_cast<size_t>(mw) * mh;
  std::vector<size_t> lastPixel(n);
  for (int k = 0; k < n; ++k) lastPixel[k] = static_cast<size_t>(iw[k]) * ih[k] - 1;
  auto blendPixel = [&](const MapPoint& q, uchar* out) {
    const bilinear::Tap t = bilinear::combine(q.x0, q.x1, q.a, q.y0, q.y1, q.b, mw);
    float weight = 0.0f;
    Lanes sum = Lanes::zero();
    map_points::forEachLens(bits, same, q.at, t, words, [&](int k, bool mapsAgree) {
      const Lanes alphas = samplePair(pairs + 2 * lensPixels * k, t);
      const float aL = alphas.first(), aR = alphas.second();
      Lanes colour = Lanes::zero();
      if (aL > 0.0f) {
        colour = sampleColour(pixels[k], samplePair(lm[k], t), iw[k], ih[k], lastPixel[k]);
        sum = lanes::addScaled(sum, aL, colour);
        weight += aL;
      }
      if (aR > 0.0f) {
        if (!(aL > 0.0f && mapsAgree)) {
          colour = sampleColour(pixels[k], samplePair(rm[k], t), iw[k], ih[k], lastPixel[k]);
        }
        sum = lanes::addScaled(sum, aR, colour);
        weight += aR;
      }
    });
    if (weight > 0.0f) storeMean(sum, weight, out);
  };

  // A pixel is a band pixel when some lens it may take is sampled at a map
  // pixel of that lens's bands: only those wait for the flow.
  auto wanted = [&](const MapPoint& q) {
    if (set == kAllPixels) return true;
    const size_t p00 = static_cast<size_t>(q.y0) * mw + q.x0;
    const size_t p10 = static_cast<size_t>(q.y0) * mw + q.x1;
    const size_t p01 = static_cast<size_t>(q.y1) * mw + q.x0;
    const size_t p11 = static_cast<size_t>(q.y1) * mw + q.x1;
    bool band = false;
    for (int wd = 0; wd < words; ++wd) {
      const uint32_t agree = same[p00 * words + wd] & same[p10 * words + wd] &
                             same[p01 * words + wd] & same[p11 * words + wd];
      if (bits[q.at * words + wd] & ~agree) band = true;
    }
    return band == (set == kBandPixels);
  };

  // Square tiles keep the few fisheye rows and map rows a tile samples in
  // cache, whichever way the tile runs across the fisheye.
  constexpr int kTile = 32;
  runRowChunks(outHeight, kTile, [&](int begin, int end) {
    for (int c0 = 0; c0 < outWidth; c0 += kTile) {
      const int c1 = std::min(outWidth, c0 + kTile);
      for (int r = begin; r < end; ++r) {
        uchar* out = region.ptr<uchar>(r);
        MapPoint q;
        if (!rotate) {
          const float y = r * sy;
          bilinear::tapRows(y, mh, q.y0, q.y1, q.b);
          const size_t rowAt = static_cast<size_t>(nearestRow(y, mh)) * mw;
          for (int c = c0; c < c1; ++c) {
            const Column& col = columns[c];
            q.x0 = col.x0;
            q.x1 = col.x1;
            q.a = col.a;
            q.at = rowAt + col.jx;
            if (wanted(q)) blendPixel(q, out + 3 * c);
          }
          continue;
        }
        for (int c = c0; c < c1; ++c) {
          float x = c * sx, y = r * sy;
          map_points::rotate(dirs, m, mw, mh, x, y);
          bilinear::tapColumns(x, mw, q.x0, q.x1, q.a);
          bilinear::tapRows(y, mh, q.y0, q.y1, q.b);
          q.at = static_cast<size_t>(nearestRow(y, mh)) * mw + nearestColumn(x, mw);
          if (wanted(q)) blendPixel(q, out + 3 * c);
        }
      }
    }
  });

}

bool SeamlessBlenderImpl::blend(cv::InputArray images, cv::InputOutputArray output,
                                bool withPrior) {
  std::vector<cv::Mat> lensImages;
  if (!checkBlendInputs(images, lensImages)) return false;
  cv::Mat region;
  if (!prepareOutput(output, region)) return false;
  // A seam that throws (the flow rejects its strips) fails the blend instead of
  // ending the process from its thread.
  std::atomic<bool> seamsOk{true};
  auto seamStage = [&] {
    runPerIndex(circleNum, [&](int seam) {
      try {
        if (withPrior) {
          frameSeamStep(seam, lensImages);
        } else {
          seamStep(seam, lensImages);
        }
      } catch (const std::exception& e) {
        LLOG(ERROR) << "seamless blender: seam " << seam << " failed: " << e.what();
        seamsOk = false;
      } catch (...) {
        LLOG(ERROR) << "seamless blender: seam " << seam << " failed";
        seamsOk = false;
      }
    });
  };
  // Pixels away from every band do not depend on the flow: they are blended
  // while the seams run, the band pixels after.
  std::exception_ptr stageFailure;
  std::thread seams([&] {
    try {
      seamStage();
    } catch (...) {
      stageFailure = std::current_exception();
    }
  });
  try {
    blendPixels(lensImages, region, kFixedPixels);
  } catch (...) {
    seams.join();
    throw;
  }
  seams.join();
  if (stageFailure) std::rethrow_exception(stageFailure);
  if (!seamsOk) return false;
  blendPixels(lensImages, region, kBandPixels);
  copyPoleRows(region);
  return true;
}

bool SeamlessBlenderImpl::blendImage(cv::InputArray images, cv::InputOutputArray output) {
  return blend(images, output, false);
}

bool SeamlessBlenderImpl::blendFrame(cv::InputArray images, cv::InputOutputArray output) {
  if (firstFrame) {
    firstFrame = false;
    return blendImage(images, output);
  }
  return blend(images, output, true);
}

}  // namespace vlq
