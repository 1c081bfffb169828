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
#include "OutOfMemory.h"
#include "RowBands.h"
#include "SeamlessBlender/BlendInputs.h"
#include "SeamlessBlender/FixedPixels.h"
#include "SeamlessBlender/MapPoints.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "SeamlessBlender/SeamlessBlenderImpl.h"
#include "SeamlessBlender/SeamFlow.h"
#include "SeamlessBlender/WideBlend.h"
#include "WorkerPool.h"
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
  getOpticalFlow(s, leftLine, rightLine, ltor, rtol);
  rebuildBandMaps(s);
}

void SeamlessBlenderImpl::frameSeamStep(int s, const std::vector<cv::Mat>& images) {
  makeLineImages(s, images);
  cv::Mat prevLeft = prevLeftLineImage(lineRects[s]);
  cv::Mat prevRight = prevRightLineImage(lineRects[s]);
  cv::Mat prevLtoR = prevFlowLtoR(lineRects[s]);
  cv::Mat prevRtoL = prevFlowRtoL(lineRects[s]);
  cv::Mat leftLine = leftLineImage(lineRects[s]);
  cv::Mat rightLine = rightLineImage(lineRects[s]);
  cv::Mat ltor = flowLtoR(lineRects[s]);
  cv::Mat rtol = flowRtoL(lineRects[s]);
  try {
    getOpticalFlow(s, leftLine, rightLine, ltor, rtol, prevLeft, prevRight, prevLtoR, prevRtoL);
  } catch (...) {
    // A seam without a new flow keeps last frame's, as the next frame's prior.
    prevLtoR.copyTo(ltor);
    prevRtoL.copyTo(rtol);
    throw;
  }
  rebuildBandMaps(s);
}

void SeamlessBlenderImpl::getOpticalFlow(int seam, cv::Mat& left, cv::Mat& right,
                                         cv::Mat& outLtoR, cv::Mat& outRtoL) {
  seamFlows[seam].compute(left, right, outLtoR, outRtoL, seamPool.get());
}

void SeamlessBlenderImpl::getOpticalFlow(int seam, cv::Mat& left, cv::Mat& right,
                                         cv::Mat& outLtoR, cv::Mat& outRtoL, cv::Mat& prevLeft,
                                         cv::Mat& prevRight, cv::Mat& prevFlowLtoR,
                                         cv::Mat& prevFlowRtoL) {
  seamFlows[seam].compute(left, right, outLtoR, outRtoL, prevLeft, prevRight, prevFlowLtoR,
                          prevFlowRtoL, seamPool.get());
}

void SeamlessBlenderImpl::resetFrame() {
  SeamlessBlenderBase::resetFrame();
  for (SeamFlow& seam : seamFlows) seam.reset();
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

// (int)(sum / weight + 0.5) per channel, held at 255; without weight the
// pixel keeps its bytes, or is zeroed when the output was not set yet.
inline void storeMean(Lanes sum, float weight, uchar* out, bool unset) {
  if (!(weight > 0.0f)) {
    if (unset) out[0] = out[1] = out[2] = 0;
    return;
  }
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
inline Lanes sampleColour(const uchar* image, float x, float y, int w, int h, size_t last) {
  const bilinear::Tap c = bilinear::tap(x, y, w, h);
  return mix(texelAt(image, c.p00, last), texelAt(image, c.p10, last),
             texelAt(image, c.p01, last), texelAt(image, c.p11, last), c);
}

// Rows per chunk handed to a worker and columns per tile: square tiles keep
// the few fisheye rows and map rows a tile samples in cache, whichever way
// the tile runs across the fisheye.
constexpr int kTile = 32;

}  // namespace

// Everything a blend pass reads, gathered once per pass.
struct SeamlessBlenderImpl::BlendView {
  struct Column {
    int x0, x1, jx;
    float a;
  };
  int n, mw, mh, words, outW;
  float sx, sy;
  std::vector<const float*> lm, rm;
  std::vector<const uchar*> pixels;
  std::vector<int> iw, ih;
  std::vector<size_t> lastPixel;
  const uint32_t* bits;
  const uint32_t* same;
  const float* dirs;
  const float* pairs;
  size_t lensPixels;
  float m[9];
  bool rotate;
  // Without a rotation a pixel's map point is its column's half and its
  // row's half.
  std::vector<Column> columns;

  // `images` may be empty when no colour is sampled.
  BlendView(const SeamlessBlenderImpl& b, const std::vector<cv::Mat>& images)
      : n(b.circleNum),
        mw(b.mapWidth),
        mh(b.mapHeight),
        words(b.bitWords()),
        outW(b.outWidth),
        sx(static_cast<float>(b.mapWidth) / static_cast<float>(b.outWidth)),
        sy(static_cast<float>(b.mapHeight) / static_cast<float>(b.outHeight)),
        lm(n),
        rm(n),
        pixels(n),
        iw(n),
        ih(n),
        lastPixel(n),
        bits(b.lensBits.ptr<uint32_t>()),
        same(b.sameBits.ptr<uint32_t>()),
        dirs(b.sphereMap.ptr<float>()),
        pairs(b.alphaPairs.ptr<float>()),
        lensPixels(static_cast<size_t>(b.mapWidth) * b.mapHeight) {
    for (int k = 0; k < n; ++k) {
      lm[k] = b.leftSphereMap.ptr<float>(k * mh);
      rm[k] = b.rightSphereMap.ptr<float>(k * mh);
      if (images.empty()) continue;
      pixels[k] = images[k].data;
      iw[k] = images[k].cols;
      ih[k] = images[k].rows;
      lastPixel[k] = static_cast<size_t>(iw[k]) * ih[k] - 1;
    }
    rotate = map_points::rotationRows(b.rotation, m);
    if (!rotate) {
      columns.resize(outW);
      for (int c = 0; c < outW; ++c) {
        const float x = c * sx;
        Column& col = columns[c];
        bilinear::tapColumns(x, mw, col.x0, col.x1, col.a);
        col.jx = nearestColumn(x, mw);
      }
    }
  }

  // visit(c, q) for the columns [c0, c1) of row r.
  template <typename Visit>
  void forColumns(int r, int c0, int c1, Visit visit) const {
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
        visit(c, q);
      }
      return;
    }
    for (int c = c0; c < c1; ++c) {
      float x = c * sx, y = r * sy;
      map_points::rotate(dirs, m, mw, mh, x, y);
      bilinear::tapColumns(x, mw, q.x0, q.x1, q.a);
      bilinear::tapRows(y, mh, q.y0, q.y1, q.b);
      q.at = static_cast<size_t>(nearestRow(y, mh)) * mw + nearestColumn(x, mw);
      visit(c, q);
    }
  }

  bilinear::Tap tapOf(const MapPoint& q) const {
    return bilinear::combine(q.x0, q.x1, q.a, q.y0, q.y1, q.b, mw);
  }

  // A pixel is a band pixel when some lens it may take is sampled at a map
  // pixel of that lens's bands: only those wait for the flow.
  bool isBand(const MapPoint& q) const {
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
    return band;
  }

  // visit(k, aL, aR, mapsAgree) for each lens with weight at the pixel, in
  // lens order; `t` is the pixel's tap.
  template <typename Visit>
  void forEachWeightedLens(const MapPoint& q, const bilinear::Tap& t, Visit visit) const {
    map_points::forEachLens(bits, same, q.at, t, words, [&](int k, bool mapsAgree) {
      const Lanes alphas = samplePair(pairs + 2 * lensPixels * k, t);
      const float aL = alphas.first(), aR = alphas.second();
      if (aL > 0.0f || aR > 0.0f) visit(k, aL, aR, mapsAgree);
    });
  }

  // Lens k's share of a pixel with tap t: its left then its right side,
  // each sampled through its current final map.
  void addLens(int k, float aL, float aR, bool mapsAgree, const bilinear::Tap& t, Lanes& sum,
               float& weight) const {
    Lanes colour = Lanes::zero();
    if (aL > 0.0f) {
      const Lanes p = samplePair(lm[k], t);
      colour = sampleColour(pixels[k], p.first(), p.second(), iw[k], ih[k], lastPixel[k]);
      sum = lanes::addScaled(sum, aL, colour);
      weight += aL;
    }
    if (aR > 0.0f) {
      if (!(aL > 0.0f && mapsAgree)) {
        const Lanes p = samplePair(rm[k], t);
        colour = sampleColour(pixels[k], p.first(), p.second(), iw[k], ih[k], lastPixel[k]);
      }
      sum = lanes::addScaled(sum, aR, colour);
      weight += aR;
    }
  }

  // The pixel from the weights and the current final maps.
  void blend(const MapPoint& q, uchar* out, bool unset) const {
    const bilinear::Tap t = tapOf(q);
    float weight = 0.0f;
    Lanes sum = Lanes::zero();
    forEachWeightedLens(q, t, [&](int k, float aL, float aR, bool mapsAgree) {
      addLens(k, aL, aR, mapsAgree, t, sum, weight);
    });
    storeMean(sum, weight, out, unset);
  }

  // The entries of a pixel outside every band: the lenses with weight, in
  // order, each with the point its maps give (both maps agree there) and its
  // two weights. Returns their number.
  int entriesOf(const MapPoint& q, std::vector<FixedPixels::Entry>& entries,
                std::vector<uint8_t>& lenses) const {
    const bilinear::Tap t = tapOf(q);
    int count = 0;
    forEachWeightedLens(q, t, [&](int k, float aL, float aR, bool) {
      const Lanes p = samplePair(aL > 0.0f ? lm[k] : rm[k], t);
      entries.push_back({p.first(), p.second(), aL, aR});
      lenses.push_back(static_cast<uint8_t>(k));
      ++count;
    });
    return count;
  }

  // The lenses of a band pixel with weight, in order. Returns their number.
  int bandEntriesOf(const MapPoint& q, std::vector<FixedPixels::BandEntry>& entries) const {
    int count = 0;
    forEachWeightedLens(q, tapOf(q), [&](int k, float aL, float aR, bool mapsAgree) {
      entries.push_back({aL, aR, static_cast<uint8_t>(k), mapsAgree});
      ++count;
    });
    return count;
  }

  // A band pixel from its lenses' weights and the current final maps: the
  // same sums as blend(q) makes there.
  void blend(const MapPoint& q, const FixedPixels::BandEntry* e, int count, uchar* out,
             bool unset) const {
    blendAt(tapOf(q), e, count, out, unset);
  }
  void blendAt(const bilinear::Tap& t, const FixedPixels::BandEntry* e, int count, uchar* out,
               bool unset) const {
    float weight = 0.0f;
    Lanes sum = Lanes::zero();
    for (int i = 0; i < count; ++i) {
      addLens(e[i].lens, e[i].left, e[i].right, e[i].agree, t, sum, weight);
    }
    storeMean(sum, weight, out, unset);
  }

  // The lens images as the eight-pixel form takes them.
  std::vector<wide_blend::Image> wideImages() const {
    std::vector<wide_blend::Image> images;
    for (int k = 0; k < n; ++k) images.push_back({pixels[k], iw[k], ih[k], lastPixel[k]});
    return images;
  }

  // A pixel from its entries: the same sums as blend() makes there.
  void blend(const FixedPixels::Entry* e, const uint8_t* lens, int count, uchar* out,
             bool unset) const {
    float weight = 0.0f;
    Lanes sum = Lanes::zero();
    for (int i = 0; i < count; ++i) {
      const int k = lens[i];
      const Lanes colour = sampleColour(pixels[k], e[i].x, e[i].y, iw[k], ih[k], lastPixel[k]);
      if (e[i].left > 0.0f) {
        sum = lanes::addScaled(sum, e[i].left, colour);
        weight += e[i].left;
      }
      if (e[i].right > 0.0f) {
        sum = lanes::addScaled(sum, e[i].right, colour);
        weight += e[i].right;
      }
    }
    storeMean(sum, weight, out, unset);
  }
};

// Every weight, map and image sample is the bilinear sample of the plain
// samplers at the same point, and sums and weights add up in lens order,
// left side before right, so the bytes do not depend on how rows are shared
// out. The weights and both maps of all lenses share one tap per pixel. Where
// a lens's two maps agree on all four map pixels of the tap (outside its
// bands, see sameBits) its right-side colour is the left-side one.
bool SeamlessBlenderImpl::alphaBlend(const std::vector<cv::Mat>& images, cv::Mat& region,
                                     int /*rows are shared out over every core*/) {
  blendPixels(images, region, kAllPixels, false);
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
                                      PixelSet set, bool unset) const {
  const BlendView view(*this, images);
  runRowChunks(outHeight, kTile, [&](int begin, int end) {
    for (int c0 = 0; c0 < outWidth; c0 += kTile) {
      const int c1 = std::min(outWidth, c0 + kTile);
      for (int r = begin; r < end; ++r) {
        uchar* out = region.ptr<uchar>(r);
        view.forColumns(r, c0, c1, [&](int c, const MapPoint& q) {
          if (set == kAllPixels || view.isBand(q) == (set == kBandPixels)) {
            view.blend(q, out + 3 * c, unset);
          }
        });
      }
    }
  });
}

std::unique_ptr<FixedPixels> SeamlessBlenderImpl::findFixedPixels() const {
  auto table = std::make_unique<FixedPixels>();
  FixedPixels& t = *table;
  const BlendView view(*this, {});
  t.width = outWidth;
  t.height = outHeight;
  t.chunkRows = kTile;
  t.tileColumns = kTile;
  t.rotated = map_points::rotationRows(rotation, t.rotation);
  t.counts.assign(static_cast<size_t>(outWidth) * outHeight, 0);
  const int chunks = (outHeight + kTile - 1) / kTile;
  t.entries.resize(chunks);
  t.lenses.resize(chunks);
  t.bandEntries.resize(chunks);
  t.bandPoints.resize(chunks);
  t.bandSpans.resize(outHeight);
  runRowChunks(outHeight, kTile, [&](int begin, int end) {
    std::vector<FixedPixels::Entry>& entries = t.entries[begin / kTile];
    std::vector<uint8_t>& lenses = t.lenses[begin / kTile];
    std::vector<FixedPixels::BandEntry>& bandEntries = t.bandEntries[begin / kTile];
    std::vector<FixedPixels::BandPoint>& bandPoints = t.bandPoints[begin / kTile];
    for (int c0 = 0; c0 < outWidth; c0 += kTile) {
      const int c1 = std::min(outWidth, c0 + kTile);
      for (int r = begin; r < end; ++r) {
        uint8_t* counts = &t.counts[static_cast<size_t>(r) * outWidth];
        view.forColumns(r, c0, c1, [&](int c, const MapPoint& q) {
          if (view.isBand(q)) {
            counts[c] = static_cast<uint8_t>(FixedPixels::kBand | view.bandEntriesOf(q, bandEntries));
            if (t.rotated) bandPoints.push_back({q.x0, q.x1, q.y0, q.y1, q.a, q.b});
          } else {
            counts[c] = static_cast<uint8_t>(view.entriesOf(q, entries, lenses));
          }
        });
      }
    }
    entries.shrink_to_fit();
    lenses.shrink_to_fit();
    bandEntries.shrink_to_fit();
    bandPoints.shrink_to_fit();
    for (int r = begin; r < end; ++r) {
      const uint8_t* counts = &t.counts[static_cast<size_t>(r) * outWidth];
      for (int c = 0; c < outWidth;) {
        if (!(counts[c] & FixedPixels::kBand)) {
          ++c;
          continue;
        }
        const int first = c;
        while (c < outWidth && (counts[c] & FixedPixels::kBand)) ++c;
        t.bandSpans[r].emplace_back(first, c);
      }
    }
  });
  return table;
}

bool SeamlessBlenderImpl::fixedPixelsFit() const {
  if (!fixedPixels || fixedPixels->width != outWidth || fixedPixels->height != outHeight) {
    return false;
  }
  float m[9];
  const bool rotated = map_points::rotationRows(rotation, m);
  return rotated == fixedPixels->rotated &&
         std::memcmp(m, fixedPixels->rotation, sizeof m) == 0;
}

void SeamlessBlenderImpl::blendFixedPixels(const std::vector<cv::Mat>& images, cv::Mat& region,
                                           bool unset) const {
  const FixedPixels& t = *fixedPixels;
  const BlendView view(*this, images);
  const bool wide = wide_blend::available();
  const std::vector<wide_blend::Image> images8 = view.wideImages();
  runRowChunks(outHeight, kTile, [&](int begin, int end) {
    const FixedPixels::Entry* const first = t.entries[begin / kTile].data();
    const FixedPixels::Entry* e = first;
    const uint8_t* lens = t.lenses[begin / kTile].data();
    // Pixels with one entry, of one lens, wait to be blended eight at a time.
    int at[8], column[8], waiting = 0;
    uint8_t lensOf = 0;
    auto flush = [&](uchar* out) {
      if (waiting == 8 && wide_blend::blendEight(first, at, images8[lensOf], out, column, unset)) {
        waiting = 0;
        return;
      }
      for (int i = 0; i < waiting; ++i) view.blend(first + at[i], &lensOf, 1, out + 3 * column[i], unset);
      waiting = 0;
    };
    for (int c0 = 0; c0 < outWidth; c0 += kTile) {
      const int c1 = std::min(outWidth, c0 + kTile);
      for (int r = begin; r < end; ++r) {
        uchar* out = region.ptr<uchar>(r);
        const uint8_t* counts = &t.counts[static_cast<size_t>(r) * outWidth];
        for (int c = c0; c < c1; ++c) {
          const int count = counts[c];
          if (count & FixedPixels::kBand) continue;
          if (wide && count == 1) {
            if (waiting > 0 && *lens != lensOf) flush(out);
            lensOf = *lens;
            at[waiting] = static_cast<int>(e - first);
            column[waiting] = c;
            if (++waiting == 8) flush(out);
          } else {
            view.blend(e, lens, count, out + 3 * c, unset);
          }
          e += count;
          lens += count;
        }
        flush(out);
      }
    }
  });
}

void SeamlessBlenderImpl::blendBandSpans(const std::vector<cv::Mat>& images, cv::Mat& region,
                                         bool unset) const {
  const FixedPixels& t = *fixedPixels;
  const BlendView view(*this, images);
  const bool wide = wide_blend::available();
  const std::vector<wide_blend::Image> images8 = view.wideImages();
  // Tile by tile as the other passes, for the same cache reasons.
  runRowChunks(outHeight, kTile, [&](int begin, int end) {
    std::vector<size_t> next(end - begin, 0);  // per row, its first span not done
    const FixedPixels::BandEntry* const first = t.bandEntries[begin / kTile].data();
    const FixedPixels::BandEntry* e = first;
    const FixedPixels::BandPoint* point = t.bandPoints[begin / kTile].data();
    // Pixels whose entries name the same lenses wait to be blended eight at
    // a time.
    int at[8], column[8], waiting = 0, waitingCount = 0;
    bilinear::Tap taps[8];
    auto flush = [&](uchar* out) {
      if (waiting == 8 &&
          wide_blend::blendBandEight(first, at, waitingCount, taps, images8.data(),
                                     view.lm.data(), view.rm.data(), view.lensPixels, out,
                                     column, unset)) {
        waiting = 0;
        return;
      }
      for (int i = 0; i < waiting; ++i) {
        view.blendAt(taps[i], first + at[i], waitingCount, out + 3 * column[i], unset);
      }
      waiting = 0;
    };
    auto sameLenses = [&](int count) {
      if (count != waitingCount) return false;
      const FixedPixels::BandEntry* waited = first + at[0];
      for (int j = 0; j < count; ++j) {
        if (waited[j].lens != e[j].lens) return false;
      }
      return true;
    };
    auto blendOne = [&](int c, const MapPoint& q, uchar* out, const uint8_t* counts) {
      const int count = counts[c] & ~FixedPixels::kBand;
      if (wide) {
        if (waiting > 0 && !sameLenses(count)) flush(out);
        waitingCount = count;
        at[waiting] = static_cast<int>(e - first);
        column[waiting] = c;
        taps[waiting] = view.tapOf(q);
        if (++waiting == 8) flush(out);
      } else {
        view.blend(q, e, count, out + 3 * c, unset);
      }
      e += count;
    };
    for (int c0 = 0; c0 < outWidth; c0 += kTile) {
      const int c1 = std::min(outWidth, c0 + kTile);
      for (int r = begin; r < end; ++r) {
        uchar* out = region.ptr<uchar>(r);
        const uint8_t* counts = &t.counts[static_cast<size_t>(r) * outWidth];
        const auto& spans = t.bandSpans[r];
        size_t& i = next[r - begin];
        for (; i < spans.size() && spans[i].first < c1; ++i) {
          const int from = std::max(spans[i].first, c0), to = std::min(spans[i].second, c1);
          if (t.rotated) {
            // A rotated point costs more to find than to blend.
            for (int c = from; c < to; ++c, ++point) {
              const MapPoint q{point->x0, point->x1, point->y0, point->y1, point->a, point->b, 0};
              blendOne(c, q, out, counts);
            }
          } else {
            view.forColumns(r, from, to,
                            [&](int c, const MapPoint& q) { blendOne(c, q, out, counts); });
          }
          if (spans[i].second > c1) break;  // the span goes on in the next tile
        }
        flush(out);
      }
    }
  });
}

bool SeamlessBlenderImpl::blend(cv::InputArray images, cv::InputOutputArray output,
                                bool withPrior) {
  std::vector<cv::Mat> lensImages;
  if (!checkBlendInputs(images, lensImages)) return false;
  cv::Mat region;
  bool created = false;
  if (!blend_inputs::prepareRegion(output, outROI, outWidth, outHeight, "seamless blender",
                                   region, CV_8UC3, &created)) {
    return false;
  }
  const bool unset = created || outputUnset;
  // A failed blend leaves an output it was given unset all zero.
  auto fail = [&] {
    if (unset) region.setTo(cv::Scalar::all(0));
    return false;
  };

  // The fixed pixels' entries are worked out on the second frame with the
  // same rotation (a still, or a video whose rotation changes every frame,
  // would pay for them without using them), and kept while the rotation
  // stays.
  float turn[9];
  const bool turned = map_points::rotationRows(rotation, turn);
  const bool sameTurn = haveLastTurn && turned == lastTurned &&
                        std::memcmp(turn, lastTurn, sizeof turn) == 0;
  std::memcpy(lastTurn, turn, sizeof turn);
  lastTurned = turned;
  haveLastTurn = true;
  bool useTable = fixedPixelsFit();
  const bool buildTable = !useTable && withPrior && sameTurn && circleNum < FixedPixels::kBand;
  if (!useTable) fixedPixels.reset();

  if (withPrior) {
    // Last frame's strips and flows become the prior; this frame's are made
    // in the other buffers.
    std::swap(leftLineImage, prevLeftLineImage);
    std::swap(rightLineImage, prevRightLineImage);
    std::swap(flowLtoR, prevFlowLtoR);
    std::swap(flowRtoL, prevFlowRtoL);
  }
  // A seam that throws (the flow rejects its strips) fails the blend instead of
  // ending the process from its thread; memory that runs out is thrown on.
  std::atomic<bool> seamsOk{true};
  auto seamStage = [&] {
    seamPool->run(circleNum, [&](int seam) {
      try {
        if (withPrior) {
          frameSeamStep(seam, lensImages);
        } else {
          seamStep(seam, lensImages);
        }
      } catch (const std::exception& e) {
        // Memory, not the seam: the pool carries it to the blend's caller.
        if (outOfMemory()) throw;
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
  const WorkerPool::Handle seams = seamPool->start(1, [&](int) { seamStage(); });
  try {
    if (buildTable) {
      fixedPixels = findFixedPixels();
      useTable = true;
    }
    if (useTable) {
      blendFixedPixels(lensImages, region, unset);
    } else {
      blendPixels(lensImages, region, kFixedPixels, unset);
    }
  } catch (...) {
    try {
      seamPool->wait(seams);
    } catch (...) {
      // The blend's own failure is the one to report.
    }
    if (unset) region.setTo(cv::Scalar::all(0));
    throw;
  }
  try {
    seamPool->wait(seams);
  } catch (...) {
    if (unset) region.setTo(cv::Scalar::all(0));
    throw;
  }
  if (!seamsOk) return fail();
  if (useTable) {
    blendBandSpans(lensImages, region, unset);
  } else {
    blendPixels(lensImages, region, kBandPixels, unset);
  }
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

bool SeamlessBlenderImpl::blendUnset(cv::InputArray images, cv::Mat& output, bool frame) {
  outputUnset = true;
  bool ok = false;
  try {
    ok = frame ? blendFrame(images, output) : blendImage(images, output);
  } catch (...) {
    outputUnset = false;
    output.setTo(cv::Scalar::all(0));
    throw;
  }
  outputUnset = false;
  if (!ok) output.setTo(cv::Scalar::all(0));
  return ok;
}

}  // namespace vlq
