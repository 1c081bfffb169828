/*
 * Pins the bilinear sampler one point at a time: columns wrap round, rows clamp, and a NaN
 * position reads the first pixel. The float results come first; byte and map-driven calls are then
 * compared with them or with values worked by hand, including where bytes are truncated instead of
 * rounded. The last test turns to the rotation matrices, which are multiplied into the caller's
 * array, and compares Transform's with Dewarp's.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Dewarp.h"
#include "Transform.h"

namespace {

using vlq::Transform;

constexpr int kW = 10;
constexpr int kH = 4;

// A 10 x 4 one-channel source whose value names its pixel: 10 * row + column.
std::vector<float> namedSource() {
  std::vector<float> src(kW * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) src[y * kW + x] = 10.0f * y + x;
  return src;
}

float pixel(int x, int y) { return 10.0f * y + x; }

TEST(SamplerTest, WrapsHorizontallyClampsVerticallyAndIsExactOnPixels) {
  const std::vector<float> src = namedSource();
  struct Case {
    const char* what;
    float x, y;
    double expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"integer position", 3, 2, pixel(3, 2)},
      {"last pixel", 9, 3, pixel(9, 3)},
      {"-0.5 blends columns 9 and 0", -0.5f, 1, 0.5 * pixel(9, 1) + 0.5 * pixel(0, 1)},
      {"9.75: column 9 weighs 0.25", 9.75f, 0, 0.25 * pixel(9, 0) + 0.75 * pixel(0, 0)},
      {"21.5 samples as 1.5", 21.5f, 2, 0.5 * pixel(1, 2) + 0.5 * pixel(2, 2)},
      {"-10 wraps to column 0", -10.0f, 1, pixel(0, 1)},
      {"just left of 0 rounds onto W", -1e-9f, 2, pixel(0, 2)},
      {"exactly W", 10.0f, 2, pixel(0, 2)},
      {"y = -3 reads row 0", 4, -3, pixel(4, 0)},
      {"y = H + 5 reads row H - 1", 4, kH + 5, pixel(4, kH - 1)},
      {"y = H - 1.5 blends the last two rows", 4, kH - 1.5f, 0.5 * pixel(4, 2) + 0.5 * pixel(4, 3)},
      {"both fractions", 2.25f, 1.5f,
       0.75 * 0.5 * pixel(2, 1) + 0.25 * 0.5 * pixel(3, 1) + 0.75 * 0.5 * pixel(2, 2) +
           0.25 * 0.5 * pixel(3, 2)},
      {"NaN reads column 0, row 0", nan, nan, pixel(0, 0)},
  };
  for (const Case& c : cases) {
    float out = -1;
    Transform::slerpFloat(src.data(), c.x, c.y, &out, kW, kH, 1);
    EXPECT_NEAR(out, c.expected, 1e-4) << c.what;
    // Whole positions inside the image put all the weight on one pixel, so they must match
    // exactly. -10 and 10 are whole too but go through the wrap, and NaN fails the comparisons, so
    // those get the tolerance alone.
    if (c.x == std::floor(c.x) && c.y == std::floor(c.y) && c.x >= 0 && c.x < kW && c.y >= 0 &&
        c.y < kH) {
      EXPECT_EQ(out, c.expected) << c.what << " (exact)";
    }
  }
}

TEST(SamplerTest, EightBitFormsAgreeWithTheFloatSampler) {
  std::vector<unsigned char> src(kW * kH * 3);
  std::vector<float> srcFloat(src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    // 37 shares no factor with 256, so the 120 bytes all differ.
    src[i] = static_cast<unsigned char>((i * 37) % 256);
    srcFloat[i] = src[i];
  }
  for (float x : {-0.5f, 0.0f, 3.3f, 9.9f, 15.25f}) {
    for (float y : {-1.0f, 0.0f, 1.7f, 3.0f, 8.0f}) {
      float expected[3], viaCount[3], viaStride[3];
      unsigned char bytes[3];
      Transform::slerpFloat(srcFloat.data(), x, y, expected, kW, kH, 3);
      Transform::slerpColor(src.data(), x, y, viaCount, kW, kH, 3);
      // The two trailing numbers are the channels per source pixel and the count to write. Into
      // floats the result stays unrounded, into bytes it is truncated.
      Transform::slerpColor(src.data(), x, y, viaStride, kW, kH, 3, 3);
      Transform::slerpColor(src.data(), x, y, bytes, kW, kH, 3, 3);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(viaCount[k], expected[k]);
        EXPECT_EQ(viaStride[k], expected[k]);
        EXPECT_EQ(bytes[k], static_cast<int>(expected[k]));
      }
    }
  }
}

// The byte sampler truncates, the remaps round half up: 254.9 -> 254 / 255.
TEST(SamplerTest, ByteSamplerTruncatesWhereRemapsRound) {
  const unsigned char src[2] = {254, 255};
  unsigned char truncated = 0;
  // 254 weighs 0.1 and 255 weighs 0.9: 25.4 + 229.5 = 254.9.
  Transform::slerpColor(src, 0.9f, 0.0f, &truncated, 2, 1, 1, 1);
  EXPECT_EQ(truncated, 254);

  const float map[2] = {0.9f, 0.0f};
  unsigned char rounded = 0;
  Transform::getImage(src, &rounded, map, 2, 1, 1, 1, 1, vlq::MAPTYPE_PIXEL);
  EXPECT_EQ(rounded, 255);
  unsigned char dewarped = 0;
  vlq::Dewarp::getImage(src, &dewarped, map, 2, 1, 1, 1, 1, vlq::MAPTYPE_PIXEL);
  EXPECT_EQ(dewarped, 255);
}

TEST(SamplerTest, StrideAndCountWriteMinOfBoth) {
  const unsigned char src[2 * 3] = {10, 20, 30, 40, 50, 60};
  float out[4] = {-1, -1, -1, -1};
  // Halfway between the two pixels gives (10 + 40) / 2 = 25. The source has 3 channels, so a count
  // of 4 leaves out[3] alone.
  Transform::slerpColor(src, 0.5f, 0.0f, out, 2, 1, 3, 4);
  EXPECT_FLOAT_EQ(out[0], 25);
  EXPECT_FLOAT_EQ(out[1], 35);
  EXPECT_FLOAT_EQ(out[2], 45);
  EXPECT_EQ(out[3], -1);

  unsigned char bytes[3] = {7, 7, 7};
  Transform::slerpColor(src, 0.5f, 0.0f, bytes, 2, 1, 3, 2);
  EXPECT_EQ(bytes[0], 25);
  EXPECT_EQ(bytes[1], 35);
  EXPECT_EQ(bytes[2], 7);
  // A count of 0 keeps the 25 left by the call before.
  Transform::slerpColor(src, 0.5f, 0.0f, bytes, 2, 1, 3, 0);  // nothing
  EXPECT_EQ(bytes[0], 25);
}

// Map-driven sampling: the map is read bilinearly, normalised pairs scale by
// (W - 1, H - 1).
TEST(SamplerTest, MapDrivenSamplingScalesNormalisedPairs) {
  const int w = 5, h = 3;
  std::vector<unsigned char> image(w * h);
  for (int i = 0; i < w * h; ++i) image[i] = static_cast<unsigned char>(10 * i);
  // Normalised pairs scale by (4, 2) here: (1, 1) becomes pixel (4, 2), the last one, and (0.5, 0)
  // becomes (2, 0).
  const float map[2 * 2] = {1.0f, 1.0f, 0.5f, 0.0f};  // 2 x 1 map
  float out = -1;
  Transform::slerpColor(image.data(), map, 0.0f, 0.0f, &out, w, h, 2, 1, 1, vlq::MAPTYPE_NORMALIZED);
  EXPECT_EQ(out, image[w * h - 1]);  // bottom-right
  Transform::slerpColor(image.data(), map, 1.0f, 0.0f, &out, w, h, 2, 1, 1, vlq::MAPTYPE_NORMALIZED);
  EXPECT_EQ(out, image[2]);  // top row, column (W - 1) / 2
  // Between the two map points: the map is interpolated first.
  Transform::slerpColor(image.data(), map, 0.5f, 0.0f, &out, w, h, 2, 1, 1, vlq::MAPTYPE_PIXEL);
  float direct = -1;
  // The mean of the pairs (1, 1) and (0.5, 0) is (0.75, 0.5), taken as pixels; both ways give
  // 32.5.
  Transform::slerpColor(image.data(), 0.75f, 0.5f, &direct, w, h, 1);
  EXPECT_EQ(out, direct);
  unsigned char byte = 0;
  Transform::slerpColor(image.data(), map, 0.0f, 0.0f, &byte, w, h, 2, 1, 1, 1,
                        vlq::MAPTYPE_NORMALIZED);
  EXPECT_EQ(byte, image[w * h - 1]);
}

// m must have room for nine floats. The rotations multiply into what is there, so a matrix has to
// start from this.
void identity(float* m) {
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(id, id + 9, m);
}

TEST(TransformRotationTest, RotationsReduceTheAngleAndMatchDewarps) {
  float m[9];
  identity(m);
  Transform::rotPitch(30.0f, m);
  // The cosine of 30 degrees stands at both ends of the diagonal, the sine in m[2] and, negated,
  // in m[6]; the middle row and column stay as they were.
  const float pitch30[9] = {0.8660254f, 0, 0.5f, 0, 1, 0, -0.5f, 0, 0.8660254f};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], pitch30[i], 1e-6) << i;

  using Rot = void (*)(float, float*);
  const Rot transformRot[3] = {Transform::rotRoll, Transform::rotPitch, Transform::rotYaw};
  const Rot dewarpRot[3] = {vlq::Dewarp::rotRoll, vlq::Dewarp::rotPitch, vlq::Dewarp::rotYaw};
  for (int axis = 0; axis < 3; ++axis) {
    for (float angle : {30.0f, 390.0f, -330.0f, -30.0f, 123.4f}) {
      float a[9], b[9], reduced[9];
      identity(a);
      identity(b);
      identity(reduced);
      transformRot[axis](angle, a);
      dewarpRot[axis](angle, b);
      // Adding 720 first makes even -330 positive, so fmod gives 390 - 360 = 30 rather than a
      // negative angle.
      transformRot[axis](std::fmod(angle + 720.0f, 360.0f), reduced);
      for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(a[i], b[i], 2e-7) << axis << " " << angle << " " << i;
        // The tolerance is wider because adding 720 to an angle such as 123.4 costs it low bits
        // before the reduction.
        EXPECT_NEAR(a[i], reduced[i], 2e-6) << axis << " " << angle << " " << i;
      }
    }
  }
  // Post-multiplication: rotYaw after rotPitch equals mul of the two.
  float p[9], y[9], both[9];
  identity(p);
  identity(y);
  identity(both);
  Transform::rotPitch(40.0f, p);
  Transform::rotYaw(-75.0f, y);
  Transform::rotPitch(40.0f, both);
  Transform::rotYaw(-75.0f, both);
  // mul leaves the product in its first argument. Rotations about different axes don't commute, so
  // p has to be the pitch to match pitch followed by yaw.
  Transform::mul(p, y);
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(p[i], both[i]);
}

}  // namespace
