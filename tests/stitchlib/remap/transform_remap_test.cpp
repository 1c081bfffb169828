/*
 * Checks how images and float maps are resampled through maps of coordinate pairs. Seeded random
 * sources and maps, with edge positions, infinities and NaN mixed in, go through the whole-image
 * calls. The results are held against the single-point sampler at the same map points, against
 * values that can be read off the source, or just tested for being finite. Arrays that the calls
 * allocate go straight into unique_ptr arrays, which release them with delete[].
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "Transform.h"

namespace {

using vlq::Transform;

std::vector<unsigned char> randomImage(int w, int h, int channels, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> image(static_cast<size_t>(w) * h * channels);
  for (unsigned char& v : image) v = static_cast<unsigned char>(rng() % 256);
  return image;
}

// Pairs anywhere from well before to well past the image, and some exactly
// on its edges.
std::vector<float> wildMap(int w, int h, int imageW, int imageH, unsigned seed) {
  std::mt19937 rng(seed);
  // With imageW = 23, x runs from -34.5 to 57.5, so some points need more than one full width of
  // wrapping, while y strays by half a height at most.
  std::uniform_real_distribution<float> ux(-1.5f * imageW, 2.5f * imageW);
  std::uniform_real_distribution<float> uy(-0.5f * imageH, 1.5f * imageH);
  std::vector<float> map(static_cast<size_t>(w) * h * 2);
  for (size_t k = 0; k < map.size() / 2; ++k) {
    map[2 * k] = ux(rng);
    map[2 * k + 1] = uy(rng);
  }
  const float edges[][2] = {{0, 0},
                            {float(imageW - 1), float(imageH - 1)},
                            {float(imageW), float(imageH)},
                            {-0.0f, float(imageH - 1)},
                            {1e9f, 1e9f},
                            {-1e9f, -1e9f},
                            {std::numeric_limits<float>::infinity(), 0},
                            {std::numeric_limits<float>::quiet_NaN(), 1}};
  // The edge pairs replace the first points of the map; the size test stops the loop on maps with
  // fewer than eight points.
  for (size_t i = 0; i < sizeof(edges) / sizeof(edges[0]) && 2 * i + 1 < map.size(); ++i) {
    map[2 * i] = edges[i][0];
    map[2 * i + 1] = edges[i][1];
  }
  return map;
}

// Clearing form against a per-pixel reference through the map-driven
// sampler, on outputs whose height leaves the first five bands empty (5
// rows), splits unevenly (13) or evenly (12); for both map types.
TEST(TransformGetImageTest, MatchesPerPixelSamplingForEveryBandSplit) {
  const int imageW = 23, imageH = 17, channels = 3;
  const std::vector<unsigned char> image = randomImage(imageW, imageH, channels, 1);
  for (int outH : {5, 12, 13}) {
    for (auto type : {vlq::MAPTYPE_PIXEL, vlq::MAPTYPE_NORMALIZED}) {
      SCOPED_TRACE(std::to_string(outH) + " rows, type " + std::to_string(type));
      const int outW = 11;
      std::vector<float> map = wildMap(outW, outH, imageW, imageH, 7 + outH);
      if (type == vlq::MAPTYPE_NORMALIZED) {
        for (size_t k = 0; k < map.size(); k += 2) {
          // The remap multiplies by the size less one, so dividing by it brings the points back to
          // about the same pixels. The rounding on the way doesn't matter, as the reference
          // sampler reads the same map.
          map[k] /= imageW - 1;
          map[k + 1] /= imageH - 1;
        }
      }
      std::vector<unsigned char> out(static_cast<size_t>(outW) * outH * channels, 99);
      Transform::getImage(image.data(), out.data(), map.data(), imageW, imageH, outW, outH,
                          channels, type);
      for (int j = 0; j < outH; ++j) {
        for (int i = 0; i < outW; ++i) {
          float expected[3];
          Transform::slerpColor(image.data(), map.data(), float(i), float(j), expected, imageW,
                                imageH, outW, outH, channels, type);
          for (int k = 0; k < channels; ++k) {
            // The sampler returns unrounded floats, so the 0.5 and the cast repeat the remap's own
            // rounding, such as 254.9 to 255.
            ASSERT_EQ(out[(static_cast<size_t>(j) * outW + i) * channels + k],
                      static_cast<int>(expected[k] + 0.5f))
                << i << "," << j << "," << k;
          }
        }
      }
    }
  }
}

// 3 -> 4 channels fills channels 0..2 and leaves the fourth (0 in the
// allocating form, the caller's value otherwise); 4 -> 3 samples the first
// three of four.
TEST(TransformGetImageTest, SeparateChannelCounts) {
  const int imageW = 9, imageH = 6, outW = 7, outH = 8;
  const std::vector<unsigned char> rgb = randomImage(imageW, imageH, 3, 2);
  const std::vector<unsigned char> rgba = randomImage(imageW, imageH, 4, 3);
  const std::vector<float> map = wildMap(outW, outH, imageW, imageH, 4);

  std::unique_ptr<unsigned char[]> wide(Transform::getImage(
      rgb.data(), map.data(), imageW, imageH, outW, outH, 3, 4, vlq::MAPTYPE_PIXEL));
  std::unique_ptr<unsigned char[]> narrow(Transform::getImage(
      rgba.data(), map.data(), imageW, imageH, outW, outH, 4, 3, vlq::MAPTYPE_PIXEL));
  // Starting at 255 tells a fourth channel that was left alone from one that was set to 0.
  std::vector<unsigned char> kept(static_cast<size_t>(outW) * outH * 4, 255);
  Transform::getImage(rgb.data(), kept.data(), map.data(), imageW, imageH, outW, outH, 3, 4,
                      vlq::MAPTYPE_PIXEL);
  for (int p = 0; p < outW * outH; ++p) {
    float three[3], firstThree[3];
    Transform::slerpColor(rgb.data(), map.data(), float(p % outW), float(p / outW), three, imageW,
                          imageH, outW, outH, 3, vlq::MAPTYPE_PIXEL);
    // The extra 3 is the count of channels to sample, while 4 remains the step from pixel to pixel
    // in the source.
    Transform::slerpColor(rgba.data(), map.data(), float(p % outW), float(p / outW), firstThree,
                          imageW, imageH, outW, outH, 4, 3, vlq::MAPTYPE_PIXEL);
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(wide[4 * p + k], static_cast<int>(three[k] + 0.5f));
      ASSERT_EQ(kept[4 * p + k], static_cast<int>(three[k] + 0.5f));
      ASSERT_EQ(narrow[3 * p + k], static_cast<int>(firstThree[k] + 0.5f));
    }
    ASSERT_EQ(wide[4 * p + 3], 0);
    ASSERT_EQ(kept[4 * p + 3], 255);
  }
}

TEST(TransformMapTest, MergingWithAnIdentityFirstMapReproducesTheSecond) {
  const int w = 17, h = 9;
  std::vector<float> identity(w * h * 2), second(w * h * 2);
  std::mt19937 rng(5);
  // These values are only data being resampled, so they may lie far beyond the 17 by 9 grid.
  std::uniform_real_distribution<float> value(0.0f, 3000.0f);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const int k = j * w + i;
      identity[2 * k] = float(i);
      identity[2 * k + 1] = float(j);
      second[2 * k] = value(rng);
      second[2 * k + 1] = value(rng);
    }
  }
  // mapMerge looks up second at the positions held in the first map. The identity names whole grid
  // points, so nothing is blended and the floats must match exactly.
  std::unique_ptr<float[]> merged(Transform::mapMerge(identity.data(), second.data(), w, h, w, h));
  for (int k = 0; k < w * h * 2; ++k) ASSERT_EQ(merged[k], second[k]) << k;

  // A first map pointing between points, before the first column (wrapping
  // to the last) and below the last row (clamped).
  const float first[3 * 2] = {0.5f, 0.0f, -1.0f, 2.0f, 3.0f, 100.0f};
  float out[3 * 2];
  Transform::mapMerge(first, second.data(), out, 3, 1, w, h);
  EXPECT_NEAR(out[0], (second[0] + second[2]) / 2, 1e-3);
  // Column -1 wraps to 16, so the point is 2 * 17 + 16 = 50 and its x sits at index 100.
  EXPECT_EQ(out[2], second[2 * (2 * w + w - 1)]);
  EXPECT_EQ(out[4], second[2 * ((h - 1) * w + 3)]);
  EXPECT_EQ(out[5], second[2 * ((h - 1) * w + 3) + 1]);
}

TEST(TransformMapTest, FloatRemapSamplesOneChannel) {
  const int w = 4, h = 3;
  const float src[w * h] = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
  const float map[3 * 2] = {1.5f, 1.0f, 3.5f, 0.0f, 2.0f, 9.0f};
  std::unique_ptr<float[]> out(Transform::getFloat(src, map, w, h, 3, 1));
  // A source value names its place, ten times the row plus the column, so 11.5 lies midway between
  // columns 1 and 2 of row 1.
  EXPECT_FLOAT_EQ(out[0], 11.5f);
  EXPECT_FLOAT_EQ(out[1], 1.5f);  // between column 3 and column 0
  EXPECT_FLOAT_EQ(out[2], 22.0f);
  std::unique_ptr<float[]> none(Transform::getFloat(src, map, w, h, 0, 1));
  // An output of zero width still returns an array rather than null.
  EXPECT_NE(none, nullptr);
}

// Maps far outside, on the edges, infinite or NaN never make the remaps read
// outside the image (run under ASan).
TEST(TransformMapTest, WildMapsStayInsideTheImage) {
  const int imageW = 8, imageH = 5, outW = 31, outH = 19;
  const std::vector<unsigned char> image = randomImage(imageW, imageH, 3, 9);
  const std::vector<float> map = wildMap(outW, outH, imageW, imageH, 10);
  std::unique_ptr<unsigned char[]> a(Transform::getImage(image.data(), map.data(), imageW, imageH,
                                                         outW, outH, 3, vlq::MAPTYPE_PIXEL));
  // Reading the same pixel map as normalised multiplies x by 7 and pushes most points much further
  // out.
  std::unique_ptr<unsigned char[]> b(Transform::getImage(image.data(), map.data(), imageW, imageH,
                                                         outW, outH, 3, vlq::MAPTYPE_NORMALIZED));
  const std::vector<float> fimage(image.begin(), image.end());
  // The interleaved image is read as one channel 24 columns wide, which matches the 120 values in
  // fimage.
  std::unique_ptr<float[]> f(
      Transform::getFloat(fimage.data(), map.data(), imageW * 3, imageH, outW, outH));
  std::unique_ptr<float[]> m(
      Transform::mapMerge(map.data(), map.data(), outW, outH, outW, outH));
  for (int k = 0; k < outW * outH; ++k) {
    // The source values are finite, so a NaN or infinity here would have to come from the weights.
    // The merged map isn't tested this way, as its source holds such values itself.
    EXPECT_TRUE(std::isfinite(f[k])) << k;
  }
}

}  // namespace
