// Pins the blender's output bytes. The weighted blend and the band-map
// rebuild are compared with verbatim copies of their first, plain forms (one
// thread, out-of-line sampler); whole runs (init's maps, the seam strips and
// flows, the panoramas of an image and of the frames after it) are compared
// with digests recorded from that plain build. Any changed byte fails.
//
// The digests also depend on the test rig's renderer and scene: if those
// change on purpose, record new digests from a build whose blender is known
// good (the plain forms below) before touching the blender.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <opencv2/core/affine.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "BlenderTestRig.h"
#include "FisheyeRenderer.h"
#include "ImageDigest.h"
#include "PlainSampler.h"
#include "SyntheticScene.h"

namespace vlq::test {
namespace {

using halvo_test::hexDigest;
using halvo_test::imageDigest;

constexpr int kFish = 400;
constexpr float kRadius = 196.0f;

template <typename Sample>
void refSample(const Sample* src, float x, float y, float* out, int w, int h, int n) {
  halvo_test::plainSample(src, x, y, out, w, h, n, n);
}

// Map sampled at (x, y), then the image at the mapped pixel position.
void refMapColour(const unsigned char* image, const float* map, float x, float y, float* out,
                  int imageW, int imageH, int mapW, int mapH) {
  float pair[2];
  refSample(map, x, y, pair, mapW, mapH, 2);
  refSample(image, pair[0], pair[1], out, imageW, imageH, 3);
}

class ExactProbe : public BlenderProbe {
 public:
  using SeamlessBlenderImpl::rebuildBandMaps;

  // The weighted blend as first written, on one thread.
  void referenceAlphaBlend(const std::vector<cv::Mat>& images, cv::Mat& region) const {
    constexpr float kTwoPi = 6.2831855f;
    constexpr double kPi = 3.14159265358979323846;
    const int n = circleNum;
    const int mw = mapWidth, mh = mapHeight;
    const float sx = static_cast<float>(mapWidth) / static_cast<float>(outWidth);
    const float sy = static_cast<float>(mapHeight) / static_cast<float>(outHeight);
    std::vector<const float*> la(n), ra(n), lm(n), rm(n);
    std::vector<const uchar*> support(n);
    for (int k = 0; k < n; ++k) {
      support[k] = lensSupport.ptr<uchar>(k * mh);
      la[k] = leftSphereAlpha.ptr<float>(k * mh);
      ra[k] = rightSphereAlpha.ptr<float>(k * mh);
      lm[k] = leftSphereMap.ptr<float>(k * mh);
      rm[k] = rightSphereMap.ptr<float>(k * mh);
    }
    const float* dirs = sphereMap.ptr<float>();
    const bool rotate = rotation.data != nullptr && !rotation.empty();
    for (int r = 0; r < outHeight; ++r) {
      uchar* out = region.ptr<uchar>(r);
      for (int c = 0; c < outWidth; ++c) {
        float x = c * sx, y = r * sy;
        if (rotate) {
          float p[3];
          refSample(dirs, x, y, p, mw, mh, 3);
          const float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
          p[0] /= len;
          p[1] /= len;
          p[2] /= len;
          float q[3];
          for (int row = 0; row < 3; ++row) {
            const float* m = rotation.ptr<float>(row);
            q[row] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2];
          }
          const float theta = std::acos(std::clamp(q[2], -1.0f, 1.0f));
          const float phi = std::fmod(std::atan2(q[1], q[0]) + kTwoPi, kTwoPi);
          x = mw * (kTwoPi - phi) / kTwoPi;
          y = static_cast<float>(static_cast<double>(mh * theta) / kPi);
        }
        float weight = 0.0f;
        float sum[3] = {0.0f, 0.0f, 0.0f};
        int jx = static_cast<int>(x + 0.5f);
        jx = jx >= mw ? jx % mw : (jx < 0 ? 0 : jx);
        int iy = static_cast<int>(y + 0.5f);
        iy = iy >= mh ? mh - 1 : (iy < 0 ? 0 : iy);
        const size_t at = static_cast<size_t>(iy) * mw + jx;
        for (int k = 0; k < n; ++k) {
          if (!support[k][at]) continue;
          const cv::Mat& img = images[k];
          float aL = 0.0f, aR = 0.0f, colour[3];
          refSample(la[k], x, y, &aL, mw, mh, 1);
          refSample(ra[k], x, y, &aR, mw, mh, 1);
          if (aL > 0.0f) {
            refMapColour(img.data, lm[k], x, y, colour, img.cols, img.rows, mw, mh);
            sum[0] += aL * colour[0];
            sum[1] += aL * colour[1];
            sum[2] += aL * colour[2];
            weight += aL;
          }
          if (aR > 0.0f) {
            refMapColour(img.data, rm[k], x, y, colour, img.cols, img.rows, mw, mh);
            sum[0] += aR * colour[0];
            sum[1] += aR * colour[1];
            sum[2] += aR * colour[2];
            weight += aR;
          }
        }
        if (weight > 0.0f) {
          for (int ch = 0; ch < 3; ++ch) {
            const int v = static_cast<int>(sum[ch] / weight + 0.5f);
            out[3 * c + ch] = static_cast<uchar>(v > 255 ? 255 : v);
          }
        }
      }
    }
    if (outHeight >= 2) {
      const size_t bytes = static_cast<size_t>(outWidth) * 3;
      std::memcpy(region.ptr<uchar>(0), region.ptr<uchar>(1), bytes);
      std::memcpy(region.ptr<uchar>(outHeight - 2), region.ptr<uchar>(outHeight - 1), bytes);
    }
  }

  // The band-map rebuild of one side as first written, on one thread.
  void referenceLineSphereMap(const cv::Mat& fisheye2Line, const cv::Mat& flow,
                              const cv::Mat& alpha, const cv::Mat& line2Sphere,
                              cv::Mat& finalMap) const {
    const int lw = lineWidth, lh = lineHeight;
    const float maxX = static_cast<float>(lw - 1), maxY = static_cast<float>(lh - 1);
    const float* flowData = flow.ptr<float>();
    const float* lineMap = fisheye2Line.ptr<float>();
    for (int i = 0; i < mapHeight; ++i) {
      const float* a = alpha.ptr<float>(i);
      const float* pos = line2Sphere.ptr<float>(i);
      float* o = finalMap.ptr<float>(i);
      for (int j = 0; j < mapWidth; ++j) {
        const float w = a[j];
        if (!(w > 0.0f && w < 1.0f)) continue;
        const float x = pos[2 * j], y = pos[2 * j + 1];
        float f[2];
        refSample(flowData, x, y, f, lw, lh, 2);
        float xs = x + (1.0f - w) * f[0];
        float ys = y + (1.0f - w) * f[1];
        if (!(xs >= 0.0f)) xs = 0.0f;
        if (xs > maxX) xs = maxX;
        if (!(ys >= 0.0f)) ys = 0.0f;
        if (ys > maxY) ys = maxY;
        refSample(lineMap, xs, ys, o + 2 * j, lw, lh, 2);
      }
    }
  }

  // Both final maps of every lens rebuilt by the reference from the current
  // flows, into copies.
  void referenceBandMaps(cv::Mat& left, cv::Mat& right) const {
    left = leftSphereMap.clone();
    right = rightSphereMap.clone();
    for (int s = 0; s < circleNum; ++s) {
      const int l = s, r = (s + 1) % circleNum;
      cv::Mat lMap = right(sphereRects[l]);
      referenceLineSphereMap(rightFisheye2LineMap(lineRects[l]), flowRtoL(lineRects[s]),
                             rightSphereAlpha(sphereRects[l]), rightLine2SphereMap, lMap);
      cv::Mat rMap = left(sphereRects[r]);
      referenceLineSphereMap(leftFisheye2LineMap(lineRects[r]), flowLtoR(lineRects[s]),
                             leftSphereAlpha(sphereRects[r]), leftLine2SphereMap, rMap);
    }
  }

  cv::Mat finalLeft() const { return leftSphereMap; }
  cv::Mat finalRight() const { return rightSphereMap; }
  cv::Mat flowsLR() const { return flowLtoR; }
  cv::Mat flowsRL() const { return flowRtoL; }

  // Everything init builds, in one digest.
  uint64_t initDigest() const {
    uint64_t h = 1469598103934665603ull;
    for (const cv::Mat* m : {&sphereMap, &leftSphereAlpha, &rightSphereAlpha, &leftSphereMap,
                             &rightSphereMap, &leftFisheye2LineMap, &rightFisheye2LineMap,
                             &leftLine2SphereMap, &rightLine2SphereMap, &lensSupport}) {
      h = imageDigest(*m, h);
    }
    return h;
  }
  // The seam strips and flows the last blend left.
  uint64_t seamDigest() const {
    uint64_t h = 1469598103934665603ull;
    for (const cv::Mat* m : {&leftLineImage, &rightLineImage, &flowLtoR, &flowRtoL}) {
      h = imageDigest(*m, h);
    }
    return h;
  }
};

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  const size_t rowBytes = a.cols * a.elemSize();
  for (int r = 0; r < a.rows; ++r) {
    if (std::memcmp(a.ptr(r), b.ptr(r), rowBytes) != 0) return false;
  }
  return true;
}

class Exact : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    offset = new std::string(ringOffset(6, kFish, kRadius));
    fisheyes = new std::vector<cv::Mat>(
        halvo_test::renderFisheyes(halvo_test::makeSyntheticScene(1024, 512), *offset));
  }
  static void TearDownTestSuite() {
    delete offset;
    delete fisheyes;
  }

  static std::unique_ptr<ExactProbe> ready(SPEED speed, int outW, int outH,
                                           PANOTYPE pano = PANO_MONO) {
    auto probe = std::make_unique<ExactProbe>();
    probe->setSpeed(speed);
    probe->setPanoType(pano);
    const std::vector<int> sizes(6, kFish);
    EXPECT_TRUE(probe->init(*offset, sizes, sizes, outW, outH));
    return probe;
  }

  // Frame k of a short clip: the fisheyes with their own noise.
  static std::vector<cv::Mat> frame(int k) {
    std::vector<cv::Mat> images;
    cv::RNG rng(100 + k);
    for (const cv::Mat& f : *fisheyes) {
      cv::Mat noise(f.size(), CV_16SC3);
      rng.fill(noise, cv::RNG::UNIFORM, -8, 9);
      cv::Mat wide, out;
      f.convertTo(wide, CV_16SC3);
      wide += noise;
      wide.convertTo(out, CV_8UC3);
      images.push_back(out);
    }
    return images;
  }

  static std::string* offset;
  static std::vector<cv::Mat>* fisheyes;
};

std::string* Exact::offset = nullptr;
std::vector<cv::Mat>* Exact::fisheyes = nullptr;

// The weighted blend, after a real seam stage, byte for byte as the plain
// form: output sizes that divide the map and that do not, with and without a
// rotation, into an output holding other bytes (pixels without weight keep
// them).
TEST_F(Exact, WeightedBlendEqualsThePlainForm) {
  struct Case {
    int w, h;
    bool rotate;
  };
  const Case cases[] = {{1000, 500, false}, {1000, 500, true}, {2048, 1024, false},
                        {1537, 769, true},  {5, 3, false}};
  const cv::Matx33f tilt = cv::Matx33f(cv::Affine3f(cv::Vec3f(0.3f, -0.2f, 1.1f)).rotation());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.rotate ? " turned" : ""));
    auto probe = ready(SPEED_FAST, c.w, c.h);
    if (c.rotate) probe->setRotation(cv::Mat(tilt));
    cv::Mat pano;
    ASSERT_TRUE(probe->blendImage(*fisheyes, pano));
    cv::Mat ours(c.h, c.w, CV_8UC3), theirs;
    cv::RNG(7).fill(ours, cv::RNG::UNIFORM, 0, 256);
    theirs = ours.clone();
    ASSERT_TRUE(probe->alphaBlend(*fisheyes, ours, 6));
    probe->referenceAlphaBlend(*fisheyes, theirs);
    EXPECT_TRUE(sameBytes(ours, theirs));
    EXPECT_TRUE(sameBytes(pano, theirs) || c.h < 4);  // no pixel lacks weight here
  }
}

// The band maps rebuilt along flows, byte for byte as the plain form, also for
// flows large enough to push positions off the strips.
TEST_F(Exact, BandMapRebuildEqualsThePlainForm) {
  for (SPEED speed : {SPEED_FAST, SPEED_SLOW}) {
    auto probe = ready(speed, 1000, 500);
    cv::RNG rng(11 + speed);
    for (float spread : {3.0f, 80.0f}) {
      rng.fill(probe->flowsLR(), cv::RNG::UNIFORM, -spread, spread);
      rng.fill(probe->flowsRL(), cv::RNG::UNIFORM, -spread, spread);
      cv::Mat left, right;
      probe->referenceBandMaps(left, right);
      for (int s = 0; s < 6; ++s) probe->rebuildBandMaps(s);
      EXPECT_TRUE(sameBytes(probe->finalLeft(), left)) << speed << " " << spread;
      EXPECT_TRUE(sameBytes(probe->finalRight(), right)) << speed << " " << spread;
    }
  }
}

// init's maps, the strips, flows and panoramas of whole blends, as the plain
// build made them.
TEST_F(Exact, WholeBlendsKeepTheirBytes) {
  struct Case {
    const char* name;
    SPEED speed;
    PANOTYPE pano;
    int w, h;
    bool rotate;
    const char* init;
    const char* seams;
    const char* panorama;
  };
  const Case cases[] = {
      {"fast", SPEED_FAST, PANO_MONO, 1000, 500, false, "241c1d7a0117f63c", "76dda86d230eb680",
       "f3c10244181c0d9c"},
      {"slow", SPEED_SLOW, PANO_MONO, 1000, 500, false, "ad31279d3b40b3ba", "384eccf71eb9feec",
       "983e840da053bfb9"},
      {"medium left eye turned", SPEED_MEDIUM, PANO_LEFT_EYE, 1536, 768, true, "7f3311e4dc80d862",
       "148ed9bf482898a8", "1e78b01a640defce"},
  };
  const cv::Matx33f tilt = cv::Matx33f(cv::Affine3f(cv::Vec3f(-0.1f, 0.25f, 0.4f)).rotation());
  for (const Case& c : cases) {
    auto probe = ready(c.speed, c.w, c.h, c.pano);
    if (c.rotate) probe->setRotation(cv::Mat(tilt));
    EXPECT_EQ(hexDigest(probe->initDigest()), c.init) << c.name;
    cv::Mat pano;
    ASSERT_TRUE(probe->blendImage(*fisheyes, pano));
    EXPECT_EQ(hexDigest(probe->seamDigest()), c.seams) << c.name;
    EXPECT_EQ(hexDigest(imageDigest(pano)), c.panorama) << c.name;
  }
}

// A short clip through blendFrame: the first frame as an image, the later
// ones with the previous frame's strips and flows as the prior, into the
// same output.
TEST_F(Exact, FramesKeepTheirBytes) {
  const char* expected[] = {"de3128c0a61cea9a", "54ade8b2febfca03", "839584858b26b267",
                            "27c12c69c8a7adad"};
  auto probe = ready(SPEED_FAST, 1000, 500);
  cv::Mat pano;
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(probe->blendFrame(frame(k), pano));
    EXPECT_EQ(hexDigest(probe->seamDigest() ^ imageDigest(pano)), expected[k]) << "frame " << k;
  }
}

}  // namespace
}  // namespace vlq::test
