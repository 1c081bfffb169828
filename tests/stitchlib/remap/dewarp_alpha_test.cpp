/*
 * Checks the blending weights a Dewarp hands out per lens and column, and the bit index built from
 * them. Where exact weights matter, the angle of a column is worked out again in double and turned
 * into the expected weight, so the sectors, linear feathers and yaw are pinned without relying on
 * the float code. Several weight buffers of one Dewarp are read side by side, so a later request
 * must leave the earlier ones intact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Dewarp.h"

namespace {

using vlq::Dewarp;

// A Dewarp whose output is width x height; alphas ignore the lens records.
struct AlphaRig {
  AlphaRig(int width, int height) : width(width), height(height) {
    dewarp.init({}, {}, width, height, 0);
  }
  int width, height;
  Dewarp dewarp;
};

// The sector angle e of a column, computed independently in double.
double sectorAngle(int column, int divisor, double yaw, int lens) {
  const double longitude = 360.0 - 360.0 * column / divisor;
  // The added 360 keeps the dividend positive for negative yaws down to -360, since fmod keeps its
  // sign. Lens 2 at yaw 10 and column 0 gives 360 + 10 + 120 + 360 = 850, so e is 130.
  return std::fmod(longitude + yaw + 60.0 * lens + 360.0, 360.0);
}

TEST(AlphaTest, ModeZeroRampsAroundLensSector) {
  AlphaRig rig(4096, 3);
  const float* alpha = rig.dewarp.getAlpha(0, 0, vlq::MAPTYPE_PIXEL, 0.0f, 4.0f);
  EXPECT_EQ(alpha[2048], 1.0f);  // longitude 180
  for (int j = 0; j < rig.width; ++j) {
    const double e = sectorAngle(j, rig.width, 0, 0);
    double expected = 0;
    // The sector 150 to 210 has feathers 4 degrees wide, half of each on either side of its bound:
    // e = 149 weighs 0.25, and so does e = 211.
    if (e > 148 && e <= 152) expected = (e - 148) / 4;
    if (e > 152 && e <= 208) expected = 1;
    if (e > 208 && e < 212) expected = 1 - (e - 208) / 4;
    ASSERT_NEAR(alpha[j], expected, 1e-4) << j;
    ASSERT_EQ(alpha[2 * rig.width + j], alpha[j]);  // every row alike
  }
  // Where e is (nearly) 150 or 210 the weight is one half.
  const int at150 = static_cast<int>(std::lround(210.0 * 4096 / 360));
  // With yaw 0 the column is (360 - e) * 4096 / 360, so the 210 above stands for e = 150 and the
  // 150 here for e = 210.
  const int at210 = static_cast<int>(std::lround(150.0 * 4096 / 360));
  EXPECT_NEAR(alpha[at150], 0.5, 0.03);
  EXPECT_NEAR(alpha[at210], 0.5, 0.03);
}

// Six lenses in mode 0 share every column: the alphas add up to 1, each
// column outside the feathers owned by one lens; getAlphaIndex sets bits 0..5.
TEST(AlphaTest, SixModeZeroAlphasSumToOneInEveryColumn) {
  for (auto type : {vlq::MAPTYPE_PIXEL, vlq::MAPTYPE_NORMALIZED}) {
    for (float yaw : {0.0f, 17.3f, -95.0f}) {
      SCOPED_TRACE(std::to_string(type) + " yaw " + std::to_string(yaw));
      AlphaRig rig(1440, 2);
      std::vector<float*> alphas;
      for (int lens = 0; lens < 6; ++lens) {
        alphas.push_back(rig.dewarp.getAlpha(lens, 0, type, yaw, 4.0f));
      }
      const unsigned char* index = rig.dewarp.getAlphaIndex(alphas, rig.width, rig.height);
      unsigned char seen = 0;
      for (int p = 0; p < rig.width * rig.height; ++p) {
        float sum = 0;
        int owners = 0;
        unsigned char bits = 0;
        for (int lens = 0; lens < 6; ++lens) {
          sum += alphas[lens][p];
          if (alphas[lens][p] > 0) {
            ++owners;
            bits |= 1 << lens;
          }
        }
        // Neighbouring lenses see a column 60 degrees apart, so one ramp rises as the other falls:
        // e = 149 weighs 0.25 and the next lens, at 209, weighs 0.75.
        ASSERT_NEAR(sum, 1.0f, 1e-5) << p;
        ASSERT_GE(owners, 1);
        ASSERT_LE(owners, 2);
        ASSERT_EQ(index[p], bits) << p;
        seen |= bits;
      }
      EXPECT_EQ(seen, 0x3f);
    }
  }
}

TEST(AlphaTest, IndexHasNoBitForANinthAlpha) {
  AlphaRig rig(64, 1);
  std::vector<float> ones(64, 1.0f);
  // The nine pointers share one buffer of ones. Zeroing entry 3 takes 0x08 from 0xFF, and entry 8
  // would need a bit that an unsigned char lacks.
  std::vector<float*> alphas(9, ones.data());
  std::vector<float> zeros(64, 0.0f);
  alphas[3] = zeros.data();
  const unsigned char* index = rig.dewarp.getAlphaIndex(alphas, 64, 1);
  for (int p = 0; p < 64; ++p) EXPECT_EQ(index[p], 0xF7);
}

TEST(AlphaTest, ModeOneGivesEvenLensesOneHundredTwentyDegrees) {
  AlphaRig rig(720, 1);
  const float yaw = 10.0f;
  const float* odd = rig.dewarp.getAlpha(1, 1, vlq::MAPTYPE_PIXEL, yaw, 3.0f);
  const float* even = rig.dewarp.getAlpha(2, 1, vlq::MAPTYPE_PIXEL, yaw, 3.0f);
  const float* unknown = rig.dewarp.getAlpha(0, 7, vlq::MAPTYPE_PIXEL, yaw, 3.0f);
  for (int j = 0; j < rig.width; ++j) {
    EXPECT_EQ(odd[j], 0.0f);
    EXPECT_EQ(unknown[j], 0.0f);
    const double e = sectorAngle(j, rig.width, yaw, 2);
    // Three even lenses cover the circle, so this sector runs from 120 to 240, and the feather
    // reaches 1.5 degrees to either side of a bound.
    double expected = 0;
    if (e > 118.5 && e <= 121.5) expected = (e - 118.5) / 3;
    if (e > 121.5 && e <= 238.5) expected = 1;
    if (e > 238.5 && e < 241.5) expected = 1 - (e - 238.5) / 3;
    EXPECT_NEAR(even[j], expected, 1e-4) << j;
  }
}

TEST(AlphaTest, EyeSectorsAndPeriodicity) {
  AlphaRig rig(720, 1);
  const float* left = rig.dewarp.getAlphaLeft(0, vlq::MAPTYPE_PIXEL, 0.0f, 4.0f);
  const float* right = rig.dewarp.getAlphaRight(0, vlq::MAPTYPE_PIXEL, 0.0f, 4.0f);
  for (int j = 0; j < rig.width; ++j) {
    const double e = sectorAngle(j, rig.width, 0, 0);
    // Columns are half a degree apart, so each bound falls exactly on one: column 476 has e = 360
    // - 238 = 122.
    auto near = [&](double bound) { return std::abs(e - bound) < 1e-3; };
    if (near(122) || near(178) || near(182) || near(238)) continue;  // float rounding decides
    EXPECT_EQ(left[j] == 1.0f, e > 122 && e <= 178) << j;
    EXPECT_EQ(right[j] == 1.0f, e > 182 && e <= 238) << j;
  }
  // Yaw 360 is yaw 0 and lens 6 is lens 0, to float rounding.
  const float* base = rig.dewarp.getAlpha(0, 0, vlq::MAPTYPE_PIXEL, 0.0f, 4.0f);
  // A yaw of 360 and six lens steps of 60 degrees both add one full turn.
  const float* turned = rig.dewarp.getAlpha(0, 0, vlq::MAPTYPE_PIXEL, 360.0f, 4.0f);
  const float* sixth = rig.dewarp.getAlpha(6, 0, vlq::MAPTYPE_PIXEL, 0.0f, 4.0f);
  for (int j = 0; j < rig.width; ++j) {
    EXPECT_NEAR(turned[j], base[j], 1e-4) << j;
    EXPECT_NEAR(sixth[j], base[j], 1e-4) << j;
  }
}

}  // namespace
