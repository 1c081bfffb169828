// Blend zones and seam-line maps of the CPU seamless blender, checked against
// figures worked out by hand for six lenses on a 1024 x 512 map.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "BlenderTestRig.h"
#include "SeamlessBlender/TemplateBlenderBase.h"
#include "TemplateBlender/TemplateBlenderImpl.h"

namespace vlq::test {
namespace {

// Reads the weight maps and seam-strip maps out of a blender and checks them column by column. In
// a weight map, exactly 1 marks columns a lens owns and a fraction marks a seam band; columnsOf
// turns a row into column lists, which range and concat rebuild from the expected bounds. For maps
// of positions, sample interpolates and angleBetween measures the error. The SixLensMaps tests
// share one probe that is initialised once, so changing its settings in one test would reach the
// others; tests that need other settings build their own. A sector is 1024 / 6 = 170.67 columns
// wide, with lens 0 centred on column 512 and its seams at 426.67 and 597.33.
constexpr int kMapW = 1024, kMapH = 512;

// Both lists hold column numbers in ascending order, because columnsOf scans a row from left to
// right; comparisons with expected lists and uses of front() and back() depend on that.
struct Columns {
  std::vector<int> band;       // 0 < weight < 1
  std::vector<int> exclusive;  // weight == 1
};

Columns columnsOf(const cv::Mat& alpha, int row) {
  Columns c;
  const float* a = alpha.ptr<float>(row);
  for (int j = 0; j < alpha.cols; ++j) {
    // The comparison is exact, so a weight that rounding leaves just below 1 counts as band and
    // shifts both lists.
    if (a[j] == 1.0f) c.exclusive.push_back(j);
    if (a[j] > 0.0f && a[j] < 1.0f) c.band.push_back(j);
  }
  return c;
}

// Both ends are included, so range(399, 455) has 57 entries; a last below first gives an empty
// list.
std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int j = first; j <= last; ++j) v.push_back(j);
  return v;
}

// The first list is taken by value and extended as a private copy. The order of the arguments
// matters, since the result is compared element by element.
std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bilinear sample of a map of sphere-map positions at a fractional position;
// x values are unwrapped first, since columns 0 and 1024 are one meridian.
cv::Point2f sample(const cv::Mat& map, float x, float y) {
  // The fraction is split off by truncation, so positions must not be negative. The next column
  // and row are read even when the fraction is 0, so x and y must stay below the last column and
  // row.
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const float fx = x - x0, fy = y - y0;
  const float ref = map.at<cv::Point2f>(y0, x0).x;
  auto at = [&](int r, int c) {
    cv::Point2f p = map.at<cv::Point2f>(r, c);
    // Neighbours are brought within half a turn of the first corner: with ref 1023, a neighbour at
    // 1 becomes 1025 and their middle is 1024, not 512. The result can therefore lie outside
    // 0..1023, which angleBetween tolerates because sine and cosine are periodic.
    if (p.x - ref > kMapW / 2) p.x -= kMapW;
    if (ref - p.x > kMapW / 2) p.x += kMapW;
    return p;
  };
  return at(y0, x0) * (1 - fx) * (1 - fy) + at(y0, x0 + 1) * fx * (1 - fy) +
         at(y0 + 1, x0) * (1 - fx) * fy + at(y0 + 1, x0 + 1) * fx * fy;
}

// Angle in degrees between the directions of two sphere-map positions.
double angleBetween(cv::Point2f a, cv::Point2f b) {
  auto dir = [](cv::Point2f p) {
    // Row 256 is a polar angle of 90 degrees, and a full width is one turn: (512, 256) and
    // (597.33, 256) are 85.33 / 1024 * 360 = 30 degrees apart.
    const double theta = CV_PI * p.y / kMapH, phi = 2 * CV_PI - 2 * CV_PI * p.x / kMapW;
    return cv::Vec3d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                     std::cos(theta));
  };
  // Rounding can push the dot product of two equal directions slightly above 1, where acos would
  // return NaN.
  const double c = std::clamp(dir(a).dot(dir(b)), -1.0, 1.0);
  return std::acos(c) * 180.0 / CV_PI;
}

// The suite owns the probe from set-up to tear-down, and the tests borrow it through the static
// pointer.
class SixLensMaps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    probe = new BlenderProbe();
    ASSERT_TRUE(probe->init(ringOffset(6, 400, 195.0f), std::vector<int>(6, 400),
                            std::vector<int>(6, 400), 2048, 1024));
  }
  static void TearDownTestSuite() {
    delete probe;
    probe = nullptr;
  }
  static BlenderProbe* probe;
};
BlenderProbe* SixLensMaps::probe = nullptr;

TEST_F(SixLensMaps, Lens0AtTheEquatorRampsOver57ColumnsEachSide) {
  const cv::Mat left = probe->leftAlpha(0), right = probe->rightAlpha(0);
  // A band of 20 degrees is 20 / 360 * 1024 = 56.9, so 57 columns, centred on each seam. Between
  // the bands 399..455 and 569..625 remain the 113 columns 456..568.
  EXPECT_EQ(columnsOf(left, 256).exclusive, range(456, 568));
  EXPECT_EQ(columnsOf(left, 256).band, range(399, 455));
  EXPECT_EQ(columnsOf(right, 256).exclusive, range(456, 568));
  EXPECT_EQ(columnsOf(right, 256).band, range(569, 625));
  // The ramp divides by the band width plus one, so neither end reaches 0 or 1: column 399 has
  // 1/58 and column 455 has 57/58.
  for (int k = 399; k <= 455; ++k) EXPECT_FLOAT_EQ(left.at<float>(256, k), (k - 398) / 58.0f);
  for (int k = 569; k <= 625; ++k)
    EXPECT_FLOAT_EQ(right.at<float>(256, k), 1.0f - (k - 568) / 58.0f);
  // Nothing outside the sector and its two bands; the other side's band is 0.
  EXPECT_EQ(cv::countNonZero(left.row(256)), 57 + 113);
  EXPECT_EQ(cv::countNonZero(right.row(256)), 57 + 113);
}

TEST_F(SixLensMaps, ZonesNarrowTowardsThePoles) {
  const cv::Mat left = probe->leftAlpha(0), right = probe->rightAlpha(0);
  // Row 128 is 45 degrees from the pole, where a circle of latitude is shorter by sin 45. The same
  // angular band thus needs 57 / 0.707, about 81 columns, and the exclusive part shrinks to 89.
  EXPECT_EQ(columnsOf(left, 128).exclusive, range(468, 556));
  EXPECT_EQ(columnsOf(left, 128).band, range(387, 467));
  EXPECT_EQ(columnsOf(right, 128).band, range(557, 637));
  // Up here the 20 degree band would be wider than the sector, so it is cut off at the lens
  // centre. The left half takes 171 columns and the right half 170, which gives the divisors 172
  // and 171.
  for (int row : {1, 10, 20, 30}) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(columnsOf(left, row).exclusive.empty());
    EXPECT_EQ(columnsOf(left, row).band, range(342, 512));
    EXPECT_EQ(columnsOf(right, row).band, range(513, 682));
    EXPECT_FLOAT_EQ(left.at<float>(row, 342), 1.0f / 172);
    EXPECT_FLOAT_EQ(left.at<float>(row, 512), 171.0f / 172);
    EXPECT_FLOAT_EQ(right.at<float>(row, 513), 1.0f - 1.0f / 171);
  }
}

// All columns of row 0 are the same point, the pole. This is why the coverage test below starts at
// row 1.
TEST_F(SixLensMaps, NorthPoleRowHasNoWeight) {
  for (int lens = 0; lens < 6; ++lens) {
    EXPECT_EQ(cv::countNonZero(probe->leftAlpha(lens).row(0)), 0) << lens;
    EXPECT_EQ(cv::countNonZero(probe->rightAlpha(lens).row(0)), 0) << lens;
  }
}

TEST_F(SixLensMaps, Lens3BandsWrapAroundTheRowEnds) {
  const cv::Mat left = probe->leftAlpha(3), right = probe->rightAlpha(3);
  EXPECT_EQ(columnsOf(left, 256).band, range(911, 967));
  EXPECT_EQ(columnsOf(right, 256).band, range(57, 113));
  // Lens 3 is centred on column 0, half a turn from lens 0, so its 113 exclusive columns split
  // into 57 at the row start and 56 at the row end. The low columns come first, in scan order.
  EXPECT_EQ(columnsOf(left, 256).exclusive, concat(range(0, 56), range(968, 1023)));

  // Row 20: the left band is columns 854..1023 and 0, ramped from 854 round to 0.
  EXPECT_EQ(columnsOf(left, 20).band, concat(range(0, 0), range(854, 1023)));
  // The band has 170 columns up to 1023 plus column 0, so 171 steps and a divisor of 172. Column 0
  // is the last step, not the first.
  const float n = 172.0f;
  for (int k = 854; k <= 1023; ++k) EXPECT_FLOAT_EQ(left.at<float>(20, k), (k - 853) / n);
  EXPECT_FLOAT_EQ(left.at<float>(20, 0), 171.0f / n);
}

TEST_F(SixLensMaps, NeighboursShareEveryBandPixelWithComplementaryWeights) {
  for (int s = 0; s < 6; ++s) {
    // Seam s lies between the right side of lens s and the left side of the next lens; the modulo
    // pairs lens 5 with lens 0.
    const cv::Mat right = probe->rightAlpha(s), left = probe->leftAlpha((s + 1) % 6);
    int bandPixels = 0;
    for (int i = 0; i < kMapH; ++i) {
      for (int j = 0; j < kMapW; ++j) {
        const float r = right.at<float>(i, j), l = left.at<float>(i, j);
        const bool rBand = r > 0.0f && r < 1.0f, lBand = l > 0.0f && l < 1.0f;
        ASSERT_EQ(rBand, lBand) << "seam " << s << " at " << i << "," << j;
        if (!rBand) continue;
        ++bandPixels;
        ASSERT_NEAR(r + l, 1.0f, 1e-6f) << "seam " << s << " at " << i << "," << j;
      }
    }
    // Guards against a pass with empty maps. The band is narrowest at the equator, with 57
    // columns, so 400 rows of that width is a low floor for 512 rows.
    EXPECT_GT(bandPixels, 57 * 400) << s;
  }
}

TEST_F(SixLensMaps, EveryLitPixelIsCoveredByExactlyUnitWeight) {
  // Per pixel, each lens's weight is max(left, right) where one is 1 and the
  // other its ramp; across lenses they add up to 1 everywhere but row 0.
  for (int i = 1; i < kMapH; ++i) {
    for (int j = 0; j < kMapW; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < 6; ++k) {
        const float l = probe->leftAlpha(k).at<float>(i, j);
        const float r = probe->rightAlpha(k).at<float>(i, j);
        // Both maps hold 1 in the exclusive columns, which must count once. In a band one map
        // holds the ramp and the other 0, so the sum is the ramp: at row 256, column 427, lens 0
        // gives 29/58 and lens 5 the other half.
        sum += (l == 1.0f && r == 1.0f) ? 1.0f : l + r;
      }
      ASSERT_NEAR(sum, 1.0f, 1e-5f) << i << "," << j;
    }
  }
}

TEST_F(SixLensMaps, SeamLineMiddleRunsAlongTheSeamMeridian) {
  cv::Mat line(probe->lineRows(), probe->lines(), CV_32FC2);
  probe->getRightSphere2LineMap(line, 0, 6);
  // The strip is 216 columns by 1710 rows, so (107.5, 854.5) is its exact centre. It must land on
  // the equator at 512 + 1024 / 12 = 597.33.
  cv::Point2f mid = sample(line, 107.5f, 854.5f);
  EXPECT_NEAR(mid.x, 597.33f, 0.05f);
  EXPECT_NEAR(mid.y, 256.0f, 0.05f);
  // The strip reaches about 33.5 columns, or 11.8 degrees, to each side of the seam, so it is a
  // little wider than the 20 degree band it has to hold.
  EXPECT_NEAR(line.at<cv::Point2f>(854, 0).x, 563.8f, 0.1f);
  EXPECT_NEAR(line.at<cv::Point2f>(854, 215).x, 630.8f, 0.1f);
  // Five degrees past each pole, on the meridian opposite the seam.
  EXPECT_NEAR(sample(line, 107.5f, 0.0f).x, 85.33f, 0.05f);
  // Five degrees is 5 / 180 * 512 = 14.22 rows. Beyond the pole the row number grows again while
  // the column jumps by half a turn, from 597.33 to 85.33.
  EXPECT_NEAR(sample(line, 107.5f, 0.0f).y, 14.22f, 0.05f);
  // The position stays just short of 1709, the last row, because sample also reads the row below.
  EXPECT_NEAR(sample(line, 107.5f, 1708.999f).y, 497.78f, 0.05f);

  cv::Mat other(probe->lineRows(), probe->lines(), CV_32FC2);
  probe->getLeftSphere2LineMap(other, 1, 6);
  mid = sample(other, 107.5f, 854.5f);
  EXPECT_NEAR(mid.x, 597.33f, 0.05f);
  EXPECT_NEAR(mid.y, 256.0f, 0.05f);
  // The right line of lens 0 and the left line of lens 1 are the same strip.
  cv::Mat diff;
  cv::absdiff(line, other, diff);
  double worst = 0.0;
  // minMaxLoc needs a single channel when it searches for extremes, so x and y are laid side by
  // side and the worst of both is found at once.
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  EXPECT_LT(worst, 1e-2);
}

TEST_F(SixLensMaps, SphereToLineToSphereRoundTrip) {
  for (int lens = 0; lens < 6; ++lens) {
    for (int side = 0; side < 2; ++side) {
      cv::Mat line(probe->lineRows(), probe->lines(), CV_32FC2);
      if (side == 0) probe->getLeftSphere2LineMap(line, lens, 6);
      if (side == 1) probe->getRightSphere2LineMap(line, lens, 6);
      const cv::Mat alpha = side == 0 ? probe->leftAlpha(lens) : probe->rightAlpha(lens);
      // This map goes the opposite way to line: for a panorama pixel it gives the position in the
      // strip. Sampling line at that position must lead back to the pixel.
      const cv::Mat back = side == 0 ? probe->leftLineToSphere() : probe->rightLineToSphere();
      int checked = 0;
      for (int i = 1; i < kMapH - 1; ++i) {
        for (int j = 0; j < kMapW; ++j) {
          const float a = alpha.at<float>(i, j);
          if (!(a > 0.0f && a < 1.0f)) continue;
          const cv::Point2f pos = back.at<cv::Point2f>(i, j);
          ASSERT_GE(pos.x, 0.0f);
          // The strict bound one short of the width leaves sample a right-hand neighbour to read;
          // the row check below does the same for the lower one.
          ASSERT_LT(pos.x, probe->lines() - 1.0f);
          ASSERT_GE(pos.y, 0.0f);
          ASSERT_LT(pos.y, probe->lineRows() - 1.0f);
          const cv::Point2f there = sample(line, pos.x, pos.y);
          // Compared as directions: near the poles a tiny angle spans many columns.
          const double err = angleBetween(there, cv::Point2f(j, i));
          // One column at the equator is 0.35 degrees, so the allowed error is about a
          // thirty-fifth of a column there.
          ASSERT_LT(err, 0.01) << lens << "/" << side << " at " << i << "," << j;
          ++checked;
        }
      }
      // Keeps the test from passing because no band pixel was found; even 57 columns on each of
      // the 510 rows visited would give 29070.
      EXPECT_GT(checked, 20000);
    }
  }
}

TEST_F(SixLensMaps, FinalMapsStartAsTheLensMapAndStripsAreBlank) {
  for (int lens = 0; lens < 6; ++lens) {
    EXPECT_EQ(cv::norm(probe->leftMap(lens), probe->rightMap(lens), cv::NORM_INF), 0.0);
    // Two maps of zeros would also be equal, so the map must hold something.
    EXPECT_GT(cv::countNonZero(probe->leftMap(lens).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(probe->flowLR(lens).reshape(1)), 0);
    const cv::Scalar mean = cv::mean(probe->leftLine(lens));
    // A blank strip is opaque black: the colour channels are 0 and the fourth is full.
    EXPECT_EQ(mean, cv::Scalar(0, 0, 0, 255));
  }
}

TEST(SeamlessBlenderMaps, EyeTypesShiftSectorsByHalfALens) {
  auto exclusiveCentre = [](PANOTYPE type) {
    BlenderProbe probe;
    probe.setSpeed(SPEED_FAST);
    probe.setPanoType(type);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // lambda that returns one.
    EXPECT_TRUE(probe.init(ringOffset(6, 200, 95.0f), std::vector<int>(6, 200),
                           std::vector<int>(6, 200), 512, 256));
    // Row 256 is the equator although this output has just 256 rows: the weight maps keep their
    // 1024 x 512 size whatever the output size.
    const std::vector<int> cols = columnsOf(probe.leftAlpha(0), 256).exclusive;
    // The mean of the ends is the centre only while the columns do not wrap. Here the centres are
    // near 427, 512 and 597, well away from the row ends.
    return (cols.front() + cols.back()) * 0.5;
  };
  const double mono = exclusiveCentre(PANO_MONO);
  // Half a lens is 30 degrees, or 85.33 columns; the tolerance of one column absorbs the rounding
  // to whole columns.
  EXPECT_NEAR(exclusiveCentre(PANO_LEFT_EYE) - mono, 1024.0 / 12, 1.0);
  EXPECT_NEAR(exclusiveCentre(PANO_RIGHT_EYE) - mono, -1024.0 / 12, 1.0);
}

TEST(SeamlessBlenderMaps, InitRefusesOffsetsThatCannotMakeAPanorama) {
  struct Case {
    const char* name;
    std::string offset;
    int sizes;
  };
  // In the last case the string announces six lenses but carries a single record, while the sizes
  // do match the announced count.
  const Case cases[] = {
      {"fewer input sizes than lenses", ringOffset(6, 200, 95.0f), 5},
      {"one lens", ringOffset(1, 200, 95.0f), 1},
      {"no lens", "", 6},
      {"string shorter than its count", "6_95.000_100.000_100.000_0.000_0.000_0.000_200_200_10_1",
       6},
  };
  for (const Case& c : cases) {
    // A new probe for each case, so that nothing left by a refused init can influence the next.
    BlenderProbe probe;
    EXPECT_FALSE(probe.init(c.offset, std::vector<int>(c.sizes, 200),
                            std::vector<int>(c.sizes, 200), 512, 256))
        << c.name;
  }
}

TEST(BlenderBases, SetSpeedSizesTheSeamStrips) {
  // Speed 0 gives a third of the full 216 x 1710 strip and speed 1 half of it. The value 7 stands
  // for an unknown speed and must fall back to full size.
  const struct {
    int speed, width, height;
  } cases[] = {{0, 72, 570}, {1, 108, 855}, {2, 216, 1710}, {7, 216, 1710}};
  for (const auto& c : cases) {
    BlenderProbe probe;
    probe.setSpeed(static_cast<SPEED>(c.speed));
    EXPECT_EQ(probe.lines(), c.width) << c.speed;
    EXPECT_EQ(probe.lineRows(), c.height) << c.speed;
  }
}

// What a blender nobody configured does (the suite's blender is set up by init
// alone): flow strips at the full resolution, seams blended over 20 degrees (5
// for the template blender), the flow strips running from 5 degrees past one
// pole to 5 past the other, the whole output written (SeamlessBlenderOutput),
// and a first frame blended as a still (SeamlessBlenderRoundTrip).
TEST_F(SixLensMaps, ABlenderLeftAtItsDefaultsBlendsAtFullStripSizeOverTwentyDegrees) {
  const double columnsPerDegree = kMapW / 360.0;
  const BlenderProbe& fresh = *probe;
  EXPECT_TRUE(fresh.first());
  EXPECT_EQ(fresh.roi(), cv::Rect(0, 0, 0, 0));
  BlenderProbe slow, medium;
  slow.setSpeed(SPEED_SLOW);
  medium.setSpeed(SPEED_MEDIUM);
  EXPECT_EQ(fresh.leftLine(0).size(), cv::Size(slow.lines(), slow.lineRows()));
  EXPECT_GT(fresh.leftLine(0).total(), static_cast<size_t>(medium.lines() * medium.lineRows()));
  for (int lens = 0; lens < 6; ++lens) {
    SCOPED_TRACE(lens);
    // Band columns are converted to degrees: 57 / 2.844 = 20.04. The tolerance of half a degree is
    // about 1.4 columns.
    EXPECT_NEAR(columnsOf(fresh.leftAlpha(lens), kMapH / 2).band.size() / columnsPerDegree, 20.0, 0.5);
    EXPECT_NEAR(columnsOf(fresh.rightAlpha(lens), kMapH / 2).band.size() / columnsPerDegree, 20.0, 0.5);
  }
  // Rows of a strip are evenly spaced from 5 degrees before the north pole
  // (polar angle -5) to 5 degrees past the south pole (185).
  cv::Mat line(fresh.lineRows(), fresh.lines(), CV_32FC2);
  probe->getRightSphere2LineMap(line, 0, 6);
  const float middle = (fresh.lines() - 1) * 0.5f;
  // A polar angle of -5 shows up as 5 on the opposite meridian, and 185 likewise as 175, so these
  // are the values expected at the two ends.
  EXPECT_NEAR(sample(line, middle, 0.0f).y * 180.0 / kMapH, 5.0, 0.05);
  EXPECT_NEAR(sample(line, middle, fresh.lineRows() - 1.001f).y * 180.0 / kMapH, 175.0, 0.05);
  EXPECT_NEAR(sample(line, middle, (fresh.lineRows() - 1) * 0.5f).y * 180.0 / kMapH, 90.0, 0.05);

  // The derived type exists to expose the weight maps to the test.
  struct TemplateProbe : TemplateBlenderImpl {
    const std::vector<cv::Mat>& weights() const { return alphas; }
  } templ;
  ASSERT_TRUE(templ.init(ringOffset(6, 160, 78.0f), std::vector<int>(6, 160), std::vector<int>(6, 160), 256,
                         128));
  ASSERT_EQ(templ.weights().size(), 6u);
  for (int lens = 0; lens < 6; ++lens) {
    int ramp = 0;
    const float* a = templ.weights()[lens].ptr<float>(kMapH / 2);
    for (int j = 0; j < kMapW; ++j) ramp += a[j] > 0.0f && a[j] < 1.0f;
    // One map per lens holds the ramps of both its sides, so two bands of 5 degrees, about 28
    // columns, are counted together.
    EXPECT_NEAR(ramp / columnsPerDegree, 2 * 5.0, 0.8) << lens;
  }
}

TEST(BlenderBases, SetOffsetFillsAndShrinksPerLensFields) {
  BlenderProbe probe;
  std::string six = ringOffset(6, 200, 95.0f, 10);
  // Lens types 10, 12, 0, 14, -1 and 10 in lens order.
  const char* types[] = {"_10_", "_12_", "_0_", "_14_", "_-1_", "_10_"};
  std::string mixed = "6_";
  for (int i = 0; i < 6; ++i)
    mixed += "95.000_100.000_100.000_" + std::to_string(60 * i) + ".000_0.000_0.000_200_200" +
             std::string(types[i]);
  mixed += "1";
  EXPECT_TRUE(probe.setOffset(mixed));
  EXPECT_EQ(probe.circles(), 6);
  const std::vector<float> expected = {200.3f, 200.0f, 236.0f, 236.0f, 236.0f, 200.3f};
  EXPECT_EQ(probe.fovs(), expected);
  // Yaws are written as 60 degrees times the lens number, so the last is 300.
  EXPECT_FLOAT_EQ(probe.yaws()[5], 300.0f);

  // The same probe goes from six lenses to three: the per-lens lists must shrink, or entries of
  // the earlier offset would linger behind the new ones.
  EXPECT_TRUE(probe.setOffset(ringOffset(3, 200, 95.0f)));
  EXPECT_EQ(probe.circles(), 3);
  EXPECT_EQ(probe.fovs().size(), 3u);
  EXPECT_EQ(probe.yaws().size(), 3u);
  EXPECT_EQ(probe.widths().size(), 3u);
}

}  // namespace
}  // namespace vlq::test
