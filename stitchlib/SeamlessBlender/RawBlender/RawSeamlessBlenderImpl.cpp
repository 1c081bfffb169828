#include "SeamlessBlender/RawBlender/RawSeamlessBlenderImpl.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>
#include <thread>

#include "BilinearLanes.h"
#include "BilinearSampler.h"
#include "Common/raw/RawRemap.h"
#include "FirstException.h"
#include "OutOfMemory.h"
#include "RowBands.h"
#include "SeamlessBlender/BlendInputs.h"
#include "SeamlessBlender/MapPoints.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "SeamlessBlender/RawBlender/RawBlendCells.h"
#include "WorkerPool.h"
#include "llog.h"

namespace vlq::raw {

namespace {

constexpr const char* kWho = "raw seamless blender";

// The colour of a site by its row and column parity.
enum SiteColour { kRed, kGreen, kBlue };

inline SiteColour colourAt(int row, int col) {
  if ((row & 1) == (col & 1)) return (row & 1) ? kBlue : kRed;
  return kGreen;
}

// The site's colour of a lens mosaic at (u, v); false where the point has no
// complete same-colour neighbourhood inside the mosaic.
inline bool siteSample(const rawImageData<short>& view, SiteColour colour, float u, float v,
                       short& out) {
  switch (colour) {
    case kRed:
      return view.R2(u, v, out);
    case kBlue:
      return view.B2(u, v, out);
    default:
      return view.GG2(u, v, out);
  }
}

inline lanes::Lanes samplePair(const float* base, const bilinear::Tap& t) {
  return lanes::mix(lanes::pairAt(base, t.p00), lanes::pairAt(base, t.p10),
                    lanes::pairAt(base, t.p01), lanes::pairAt(base, t.p11), t.w00, t.w10, t.w01,
                    t.w11);
}

// One stage's duration in one write: the two eyes of a stereo panorama print
// theirs at the same time.
void printStage(const char* label, int64 start) {
  const double ms =
      static_cast<double>(cv::getTickCount() - start) * 1000.0 / cv::getTickFrequency();
  std::ostringstream line;
  line << label << ms << "ms\n";
  std::cout << line.str() << std::flush;
}

}  // namespace

SeamlessBlenderImpl::SeamlessBlenderImpl() = default;
SeamlessBlenderImpl::~SeamlessBlenderImpl() = default;

bool SeamlessBlenderImpl::init(const std::string& offsetString, const std::vector<int>& inWidths,
                               const std::vector<int>& inHeights, int outW, int outH) {
  firstFrame = true;
  if (outW % 2 != 0 || outH % 2 != 0) {
    // Blends are refused until an init succeeds.
    lineRects.clear();
    sphereRects.clear();
    LLOG(ERROR) << kWho << ": the panorama must have an even width and height, got " << outW
                << "x" << outH;
    return false;
  }
  return vlq::SeamlessBlenderImpl::init(offsetString, inWidths, inHeights, outW, outH);
}

void SeamlessBlenderImpl::makeLineImages(int s, const std::vector<cv::Mat>& images) {
  const int l = s, r = (s + 1) % circleNum;
  const cv::Rect whole(0, 0, lineWidth, lineHeight);
  // Views of the seam's blocks: remap_raw2rgb writes channels 0-2 in place
  // and leaves alpha as init set it.
  cv::Mat leftLine = leftLineImage(lineRects[s]);
  cv::Mat rightLine = rightLineImage(lineRects[s]);
  remap_raw2rgb(images[l], leftLine, rightFisheye2LineMap(lineRects[l]), whole);
  remap_raw2rgb(images[r], rightLine, leftFisheye2LineMap(lineRects[r]), whole);
  CV_Assert(leftLine.data == leftLineImage.ptr(lineRects[s].y) &&
            rightLine.data == rightLineImage.ptr(lineRects[s].y));
}

bool SeamlessBlenderImpl::blendImage(cv::InputArray images, cv::InputOutputArray output) {
  return blend(images, output, "blendImage", true);
}

bool SeamlessBlenderImpl::blendFrame(cv::InputArray images, cv::InputOutputArray output) {
  if (firstFrame) {
    const bool ok = blendImage(images, output);
    firstFrame = false;
    return ok;
  }
  return blend(images, output, "blendFrame", false);
}

bool SeamlessBlenderImpl::blend(cv::InputArray images, cv::InputOutputArray output,
                                const char* function, bool timed) {
  if (sphereRects.empty() || static_cast<int>(sphereRects.size()) != circleNum) {
    LLOG(ERROR) << kWho << ": blend before a successful init";
    return false;
  }
  const int kind = images.kind();
  if (kind == cv::_InputArray::STD_VECTOR_MAT || kind == cv::_InputArray::STD_ARRAY_MAT ||
      kind == cv::_InputArray::STD_VECTOR_UMAT) {
    const int count = static_cast<int>(images.total());
    if (count != circleNum) {
      throw cv::Exception(cv::Error::StsVecLengthErr,
                          "image vector length is not equal to camera number!", function,
                          __FILE__, __LINE__);
    }
  }
  std::vector<cv::Mat> lensImages;
  if (!blend_inputs::collectLensImages(images, circleNum, inWidth, inHeight, true, kWho,
                                       lensImages, CV_16UC1)) {
    return false;
  }

  int64 start = cv::getTickCount();
  std::atomic<bool> seamsOk{true};
  seamPool->run(circleNum, [&](int seam) {
    try {
      seamStep(seam, lensImages);
    } catch (const std::exception& e) {
      // Memory, not the seam: the pool carries it to the blend's caller, and
      // the job says it once.
      if (outOfMemory()) throw;
      LLOG(ERROR) << kWho << ": seam " << seam << " failed: " << e.what();
      seamsOk = false;
    }
  });
  if (!seamsOk) return false;
  if (timed) printStage("optflow: ", start);

  start = cv::getTickCount();
  cv::Mat pano;
  // The final blend writes every site: a new panorama needs no clearing.
  bool created = false;
  if (!blend_inputs::prepareRegion(output, outROI, outWidth, outHeight, kWho, pano, CV_16UC1,
                                   &created)) {
    return false;
  }
  try {
    alphaBlend(lensImages, pano, cells::kBands);
  } catch (...) {
    if (created) pano.setTo(cv::Scalar::all(0));
    throw;
  }
  if (timed) printStage("alfablender: ", start);
  return true;
}

// Every weight and map sample is the bilinear sample of the plain samplers at
// the site's point; sums and weights add up in lens order, left side before
// right. A lens whose site has no complete same-colour neighbourhood adds
// neither value nor weight (a 0 at full weight would darken the lens edges).
bool SeamlessBlenderImpl::alphaBlend(const std::vector<cv::Mat>& images, cv::Mat& pano, int) {
  const int n = circleNum;
  const int mw = mapWidth, mh = mapHeight;
  const int W = outWidth, H = outHeight;
  const int words = bitWords();
  const float sx = static_cast<float>(mw) / static_cast<float>(W);
  const float sy = static_cast<float>(mh) / static_cast<float>(H);

  std::vector<rawImageData<short>> views(n);
  std::vector<const float*> lm(n), rm(n);
  for (int k = 0; k < n; ++k) {
    views[k] = rawView<short>(images[k]);
    lm[k] = leftSphereMap.ptr<float>(k * mh);
    rm[k] = rightSphereMap.ptr<float>(k * mh);
  }
  const float* pairs = alphaPairs.ptr<float>();
  const size_t lensPixels = static_cast<size_t>(mw) * mh;
  const uint32_t* bits = lensBits.ptr<uint32_t>();
  const uint32_t* same = sameBits.ptr<uint32_t>();
  const float* dirs = sphereMap.ptr<float>();
  float m[9];
  const bool rotate = map_points::rotationRows(rotation, m);

  // Without a rotation a site's map point is its column's and its row's: the
  // halves of its tap and its nearest map column and row are worked out once.
  struct Axis {
    int i0, i1, nearest;
    float w;
  };
  std::vector<Axis> columns, rows;
  if (!rotate) {
    columns.resize(W);
    rows.resize(H);
    for (int c = 0; c < W; ++c) {
      const float x = cells::siteCoordinate(c, sx);
      Axis& a = columns[c];
      bilinear::tapColumns(x, mw, a.i0, a.i1, a.w);
      a.nearest = map_points::nearestColumn(x, mw);
    }
    for (int r = 0; r < H; ++r) {
      const float y = cells::siteCoordinate(r, sy);
      Axis& a = rows[r];
      bilinear::tapRows(y, mh, a.i0, a.i1, a.w);
      a.nearest = map_points::nearestRow(y, mh);
    }
  }

  // `at`: the map pixel whose lens bits say which lenses may have weight.
  auto blendSite = [&](const bilinear::Tap& t, size_t at, SiteColour colour) -> std::uint16_t {
    float weight = 0.0f, sum = 0.0f;
    map_points::forEachLens(bits, same, at, t, words, [&](int k, bool mapsAgree) {
      const lanes::Lanes alphas = samplePair(pairs + 2 * lensPixels * k, t);
      const float aL = alphas.first(), aR = alphas.second();
      short value = 0;
      bool valid = false;
      if (aL > 0.0f) {
        const lanes::Lanes uv = samplePair(lm[k], t);
        valid = siteSample(views[k], colour, uv.first(), uv.second(), value);
        if (valid) {
          sum += static_cast<float>(value) * aL;
          weight += aL;
        }
      }
      if (aR > 0.0f) {
        // Outside its bands a lens's two maps agree: the left sample stands.
        if (!(aL > 0.0f && mapsAgree)) {
          const lanes::Lanes uv = samplePair(rm[k], t);
          valid = siteSample(views[k], colour, uv.first(), uv.second(), value);
        }
        if (valid) {
          sum += static_cast<float>(value) * aR;
          weight += aR;
        }
      }
    });
    return cells::sample(sum, weight);
  };

  // Square tiles keep the few mosaic rows and map rows a tile samples in
  // cache.
  constexpr int kTile = 32;
  std::vector<std::thread> threads;
  threads.reserve(cells::kBands);
  FirstException failure;
  auto band = [&](int begin, int end) {
    for (int c0 = 0; c0 < W; c0 += kTile) {
      const int c1 = std::min(W, c0 + kTile);
      for (int r = begin; r < end; ++r) {
        std::uint16_t* out = pano.ptr<std::uint16_t>(r);
        if (!rotate) {
          const Axis& row = rows[r];
          const size_t rowAt = static_cast<size_t>(row.nearest) * mw;
          for (int c = c0; c < c1; ++c) {
            const Axis& col = columns[c];
            const bilinear::Tap t =
                bilinear::combine(col.i0, col.i1, col.w, row.i0, row.i1, row.w, mw);
            out[c] = blendSite(t, rowAt + col.nearest, colourAt(r, c));
          }
          continue;
        }
        for (int c = c0; c < c1; ++c) {
          float x = cells::siteCoordinate(c, sx), y = cells::siteCoordinate(r, sy);
          map_points::rotate(dirs, m, mw, mh, x, y);
          const size_t at = static_cast<size_t>(map_points::nearestRow(y, mh)) * mw +
                            map_points::nearestColumn(x, mw);
          out[c] = blendSite(bilinear::tap(x, y, mw, mh), at, colourAt(r, c));
        }
      }
    }
  };
  try {
    for (int k = 0; k < cells::kBands; ++k) {
      int begin = 0, end = 0;
      cells::bandRows(k, H, begin, end);
      if (begin >= end) continue;
      threads.emplace_back([&, begin, end] { failure.run([&] { band(begin, end); }); });
    }
  } catch (...) {
    for (std::thread& t : threads) t.join();
    throw;
  }
  for (std::thread& t : threads) t.join();
  failure.rethrow();
  return true;
}

}  // namespace vlq::raw
