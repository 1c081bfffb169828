// Pins the remaps' output bytes: every Dewarp::getImage and Transform::getImage
// form against verbatim copies of their first, plain single-threaded loops,
// on lens maps and on wild maps (NaN, infinities, far outside the image).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Dewarp.h"
#include "PlainSampler.h"
#include "Transform.h"

namespace {

using vlq::Dewarp;
using vlq::MAPTYPE;
using vlq::Transform;

// --- Transform's remap, as first written ---

using halvo_test::plainSample;

// Reads the map at each output point, scales a normalised pair, samples the image there and
// rounds. Unlike refDewarpRemap it skips no pixel, so only channels from written up to outChannels
// keep their old bytes.
void refTransformRemap(const unsigned char* image, unsigned char* out, const float* map,
                       int imageW, int imageH, int outW, int outH, int srcChannels,
                       int outChannels, int written, MAPTYPE type) {
  if (outW < 1 || outH < 1) return;
  // The zeros matter: for an empty source the sampler leaves scratch as it is, and each pixel then
  // rounds to 0. At least one element is kept so that data() points at storage even when written
  // is 0.
  std::vector<float> scratch(std::max(written, 1));
  for (int j = 0; j < outH; ++j) {
    for (int i = 0; i < outW; ++i) {
      float pair[2];
      plainSample(map, static_cast<float>(i), static_cast<float>(j), pair, outW, outH, 2, 2);
      if (type == vlq::MAPTYPE_NORMALIZED) {
        // Scaling by the size less one puts 1.0 exactly on the last column: with imageW = 37 it
        // becomes 36.
        pair[0] = pair[0] * static_cast<float>(imageW - 1);
        pair[1] = pair[1] * static_cast<float>(imageH - 1);
      }
      plainSample(image, pair[0], pair[1], scratch.data(), imageW, imageH, srcChannels, written);
      unsigned char* px = out + (static_cast<size_t>(j) * outW + i) * outChannels;
      for (int k = 0; k < written; ++k) {
        // Adding 0.5 before the truncating cast rounds half up, so 254.5 becomes 255.
        px[k] = static_cast<unsigned char>(static_cast<int>(scratch[k] + 0.5f));
      }
    }
  }
}

// --- Dewarp's remap, as first written ---

void refDewarpRemap(const unsigned char* src, unsigned char* dst, const float* map, int srcW,
                    int srcH, int outW, int outH, int srcChannels, int outChannels, int written,
                    float sx, float sy) {
  const float lastX = static_cast<float>(srcW - 1);
  const float lastY = static_cast<float>(srcH - 1);
  for (int row = 0; row < outH; ++row) {
    for (int col = 0; col < outW; ++col) {
      const size_t p = static_cast<size_t>(row) * outW + col;
      float x = sx * map[2 * p];
      float y = sy * map[2 * p + 1];
      // The comparisons are negated so that NaN, which fails every ordered comparison, is skipped
      // along with negative positions. A skipped pixel keeps the bytes it had, so the caller's
      // buffer decides what shows there.
      if (!(x >= 0.0f) || !(y >= 0.0f)) continue;
      // The clamp has to come before the casts below: an infinity or a huge position doesn't fit
      // an int, and converting it would be undefined behaviour.
      x = std::min(x, lastX);
      y = std::min(y, lastY);
      const int x0 = static_cast<int>(x);
      const int y0 = static_cast<int>(y);
      // At the last column x1 equals x0, so the blend doesn't read past the row; the same holds
      // for y1 at the last row.
      const int x1 = std::min(x0 + 1, srcW - 1);
      const int y1 = std::min(y0 + 1, srcH - 1);
      // a and b are the shares of the left column and the upper row. For x = 2.25 and y = 1.5 they
      // are 0.75 and 0.5, giving the weights 0.375, 0.125, 0.375 and 0.125.
      const float a = 1.0f - (x - static_cast<float>(x0));
      const float b = 1.0f - (y - static_cast<float>(y0));
      const float w00 = a * b;
      const float w10 = (1.0f - a) * b;
      const float w01 = a * (1.0f - b);
      const float w11 = (1.0f - a) * (1.0f - b);
      const unsigned char* s00 = src + (static_cast<size_t>(y0) * srcW + x0) * srcChannels;
      const unsigned char* s10 = src + (static_cast<size_t>(y0) * srcW + x1) * srcChannels;
      const unsigned char* s01 = src + (static_cast<size_t>(y1) * srcW + x0) * srcChannels;
      const unsigned char* s11 = src + (static_cast<size_t>(y1) * srcW + x1) * srcChannels;
      unsigned char* out = dst + p * outChannels;
      for (int c = 0; c < written; ++c) {
        // Float addition isn't associative, so the order of these terms is part of the expected
        // bytes; another order can move a sum across a rounding edge.
        const float v = static_cast<float>(s00[c]) * w00 + static_cast<float>(s10[c]) * w10 +
                        static_cast<float>(s01[c]) * w01 + static_cast<float>(s11[c]) * w11 +
                        0.5f;
        out[c] = static_cast<unsigned char>(static_cast<int>(v));
      }
    }
  }
}

// --- fixtures ---

struct MapCase {
  std::string name;
  // mapCases fills these fields by position, so their order must stay. The map holds outW * outH
  // pairs, x before y.
  int srcW, srcH, outW, outH;
  MAPTYPE type;
  std::vector<float> map;
};

// A lens map of a 3000-wide lens scaled to srcW, and wild maps: random
// positions well outside the image with NaN and infinities sprinkled in,
// in pixels and normalised.
std::vector<MapCase> mapCases() {
  std::vector<MapCase> cases;
  {
    MapCase c{"lens", 301, 283, 643, 317, vlq::MAPTYPE_PIXEL, {}};
    c.map.resize(size_t(c.outW) * c.outH * 2);
    // The rotations multiply into r, so it starts as the identity, and pitch before yaw gives
    // another matrix than yaw before pitch.
    float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Transform::rotPitch(90.0f, r);
    Transform::rotYaw(60.0f, r);
    Dewarp::getMap(c.map.data(), 150.0f, 141.0f, 146.0f, 301, 283, c.srcW, c.srcH, c.outW,
                   c.outH, 12, r, 0, 0, 0, 0, 0.0f, 0.0f, vlq::MAPTYPE_PIXEL);
    cases.push_back(c);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  cv::RNG rng(3);
  for (MAPTYPE type : {vlq::MAPTYPE_PIXEL, vlq::MAPTYPE_NORMALIZED}) {
    MapCase c{type == vlq::MAPTYPE_PIXEL ? "wild" : "wild normalised", 37, 29, 53, 41, type, {}};
    const bool pixel = type == vlq::MAPTYPE_PIXEL;
    c.map.resize(size_t(c.outW) * c.outH * 2);
    for (size_t i = 0; i < c.map.size(); ++i) {
      // Even entries are x and odd ones y. For srcW = 37 the draw below runs from -14.8 to 51.8,
      // beyond both sides of the image.
      const float span = pixel ? (i % 2 ? c.srcH : c.srcW) : 1.0f;
      c.map[i] = rng.uniform(-0.4f * span, 1.4f * span);
      // The upper bound is exclusive, so about one entry in eight gets one of the five special
      // values.
      const int pick = rng.uniform(0, 40);
      if (pick == 0) c.map[i] = nan;
      if (pick == 1) c.map[i] = inf;
      if (pick == 2) c.map[i] = -inf;
      if (pick == 3) c.map[i] = std::floor(c.map[i]);  // exactly on a pixel
      // The last column or row, or 1.0 when normalised: the Transform reference turns that into 36
      // for a width of 37, while the Dewarp one gets 37 and clamps it to 36.
      if (pick == 4) c.map[i] = pixel ? (i % 2 ? c.srcH - 1 : c.srcW - 1) : 1.0f;
    }
    cases.push_back(c);
  }
  return cases;
}

std::vector<unsigned char> randomBytes(size_t n, uint64 seed) {
  std::vector<unsigned char> v(n);
  // The Mat is only a header over v's storage, so the fill lands in the returned vector. The upper
  // bound 256 is exclusive, and the seed makes the bytes repeatable.
  cv::Mat m(1, static_cast<int>(n), CV_8U, v.data());
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
  return v;
}

TEST(RemapExactTest, EveryFormEqualsThePlainLoop) {
  for (const MapCase& c : mapCases()) {
    const size_t pixels = size_t(c.outW) * c.outH;
    for (int srcChannels : {1, 3, 4}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(srcChannels) + " channels");
      const auto image = randomBytes(size_t(c.srcW) * c.srcH * srcChannels, srcChannels);
      const unsigned char* src = image.data();

      // Forms that clear the output first (or allocate it cleared).
      const float sx = c.type == vlq::MAPTYPE_NORMALIZED ? float(c.srcW) : 1.0f;
      // Dewarp multiplies by the full size, not by the size less one as Transform does, so the two
      // need separate references.
      const float sy = c.type == vlq::MAPTYPE_NORMALIZED ? float(c.srcH) : 1.0f;
      std::vector<unsigned char> expected(pixels * srcChannels, 0);
      refDewarpRemap(src, expected.data(), c.map.data(), c.srcW, c.srcH, c.outW, c.outH,
                     srcChannels, srcChannels, srcChannels, sx, sy);
      // The output starts as noise: a pixel the map skips matches the zero in expected only if the
      // call clears it.
      auto filled = randomBytes(pixels * srcChannels, 9);
      Dewarp::getImage(src, filled.data(), c.map.data(), c.srcW, c.srcH, c.outW, c.outH,
                       srcChannels, c.type);
      EXPECT_EQ(filled, expected) << "Dewarp full form";
      // The allocating form takes no map type and reads the pairs as pixels.
      if (c.type == vlq::MAPTYPE_PIXEL) {
        std::unique_ptr<unsigned char[]> made(
            Dewarp::getImage(src, c.map.data(), c.srcW, c.srcH, c.outW, c.outH, srcChannels));
        EXPECT_EQ(0, std::memcmp(made.get(), expected.data(), expected.size()))
            << "Dewarp allocating form";
      }

      std::fill(expected.begin(), expected.end(), 0);
      refTransformRemap(src, expected.data(), c.map.data(), c.srcW, c.srcH, c.outW, c.outH,
                        srcChannels, srcChannels, srcChannels, c.type);
      filled = randomBytes(pixels * srcChannels, 10);
      Transform::getImage(src, filled.data(), c.map.data(), c.srcW, c.srcH, c.outW, c.outH,
                          srcChannels, c.type);
      EXPECT_EQ(filled, expected) << "Transform clearing form";
      std::unique_ptr<unsigned char[]> made(Transform::getImage(
          src, c.map.data(), c.srcW, c.srcH, c.outW, c.outH, srcChannels, c.type));
      EXPECT_EQ(0, std::memcmp(made.get(), expected.data(), expected.size()))
          << "Transform allocating form";

      // Forms with their own output channel count, over bytes already there.
      for (int outChannels : {1, 3, 4}) {
        const int written = std::min(srcChannels, outChannels);
        // Both buffers start from the same noise, so a write to a skipped pixel or to a channel
        // past written shows as a difference.
        const auto before = randomBytes(pixels * outChannels, 20 + outChannels);
        if (c.type == vlq::MAPTYPE_PIXEL) {
          auto ref = before, ours = before;
          refDewarpRemap(src, ref.data(), c.map.data(), c.srcW, c.srcH, c.outW, c.outH,
                         srcChannels, outChannels, written, 1.0f, 1.0f);
          Dewarp::getImage(src, ours.data(), c.map.data(), c.srcW, c.srcH, c.outW, c.outH,
                           srcChannels, outChannels);
          EXPECT_EQ(ours, ref) << "Dewarp region form into " << outChannels;
          std::unique_ptr<unsigned char[]> made(Dewarp::getImage(
              src, c.map.data(), c.srcW, c.srcH, c.outW, c.outH, srcChannels, outChannels));
          // The allocating form has no earlier bytes to keep, so its reference starts from zeros.
          std::vector<unsigned char> zero(pixels * outChannels, 0);
          refDewarpRemap(src, zero.data(), c.map.data(), c.srcW, c.srcH, c.outW, c.outH,
                         srcChannels, outChannels, written, 1.0f, 1.0f);
          EXPECT_EQ(0, std::memcmp(made.get(), zero.data(), zero.size()))
              << "Dewarp allocating region form into " << outChannels;
        }
        auto ref = before, ours = before;
        refTransformRemap(src, ref.data(), c.map.data(), c.srcW, c.srcH, c.outW, c.outH,
                          srcChannels, outChannels, written, c.type);
        Transform::getImage(src, ours.data(), c.map.data(), c.srcW, c.srcH, c.outW, c.outH,
                            srcChannels, outChannels, c.type);
        EXPECT_EQ(ours, ref) << "Transform channel form into " << outChannels;
        std::unique_ptr<unsigned char[]> made(Transform::getImage(
            src, c.map.data(), c.srcW, c.srcH, c.outW, c.outH, srcChannels, outChannels,
            c.type));
        std::vector<unsigned char> zero(pixels * outChannels, 0);
        refTransformRemap(src, zero.data(), c.map.data(), c.srcW, c.srcH, c.outW, c.outH,
                          srcChannels, outChannels, written, c.type);
        EXPECT_EQ(0, std::memcmp(made.get(), zero.data(), zero.size()))
            << "Transform allocating channel form into " << outChannels;
      }
    }
  }
}

// An empty source gives zero bytes in the Transform forms, as the plain loop's
// untouched scratch values round to.
TEST(RemapExactTest, EmptySourceWritesZeros) {
  const std::vector<float> map(2 * 5 * 3, 1.5f);
  const unsigned char none[4] = {0, 0, 0, 0};
  for (int channels : {3, 4}) {
    // Starting at 77 shows that zeros in the output were written and not just left over.
    std::vector<unsigned char> ours(5 * 3 * channels, 77), expected(5 * 3 * channels, 77);
    refTransformRemap(none, expected.data(), map.data(), 0, 0, 5, 3, channels, channels,
                      channels, vlq::MAPTYPE_PIXEL);
    Transform::getImage(none, ours.data(), map.data(), 0, 0, 5, 3, channels, channels,
                        vlq::MAPTYPE_PIXEL);
    EXPECT_EQ(ours, expected) << channels;
  }
}

}  // namespace
