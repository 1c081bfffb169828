// The Bayer samplers and remaps: exact samples and means at chosen points, the
// borders that give 0, the 8-bit conversion, and whole remaps of a mosaic made
// from a known colour image compared with that image's values.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Common/raw/RawImageData.h"
#include "Common/raw/RawRemap.h"

namespace {

using vlq::raw::rawImageData;

// Linear colour fields in pixel coordinates: bilinear blends of same-colour
// samples reproduce them, up to the truncations (at most 2 low).
double redAt(double x, double y) { return 1000.0 + 20.0 * x + 10.0 * y; }
// Offsets and slopes differ between the colours, so a sample taken from the wrong one stands out:
// at (10, 10) red is 1300, green 2400 and blue 850.
double greenAt(double x, double y) { return 2000.0 + 15.0 * x + 25.0 * y; }
double blueAt(double x, double y) { return 500.0 + 30.0 * x + 5.0 * y; }

enum Site { kRed, kGreen, kBlue };

// The RGGB pattern with red at (0, 0): even rows alternate red and green, odd rows green and blue.
// Only the parity of row and column counts.
Site siteOf(int row, int col) {
  if ((row & 1) == 0 && (col & 1) == 0) return kRed;
  if ((row & 1) == 1 && (col & 1) == 1) return kBlue;
  return kGreen;
}

double fieldAt(Site site, double x, double y) {
  return site == kRed ? redAt(x, y) : site == kGreen ? greenAt(x, y) : blueAt(x, y);
}

// The 16-bit BGR image of the fields, and its RGGB mosaic.
cv::Mat colourImage(int rows, int cols) {
  cv::Mat bgr(rows, cols, CV_16UC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // The fields take x first, hence (c, r). At whole pixels their values are whole numbers, so
      // the casts lose nothing, and in the 48 x 40 image the largest is 3680, well within 16 bits.
      bgr.at<cv::Vec3w>(r, c) =
          cv::Vec3w(static_cast<ushort>(blueAt(c, r)), static_cast<ushort>(greenAt(c, r)),
                    static_cast<ushort>(redAt(c, r)));
    }
  }
  return bgr;
}

cv::Mat mosaicOf(const cv::Mat& bgr) {
  cv::Mat mosaic(bgr.size(), CV_16UC1);
  for (int r = 0; r < bgr.rows; ++r) {
    for (int c = 0; c < bgr.cols; ++c) {
      const cv::Vec3w px = bgr.at<cv::Vec3w>(r, c);
      const Site s = siteOf(r, c);
      // Keeps the one channel that the site's colour filter would pass. The pixels are BGR, so red
      // is channel 2.
      mosaic.at<ushort>(r, c) = s == kRed ? px[2] : s == kGreen ? px[1] : px[0];
    }
  }
  return mosaic;
}

// x = ax * column + bx * row + cx, y likewise.
cv::Mat affineMap(int rows, int cols, float ax, float bx, float cx, float ay, float by,
                  float cy) {
  // A map point holds x and then y. With the numbers of the remap2 field test, row 2 and column 3
  // give x = 3.9 + 0.22 + 1.4 = 5.52 and y = 0.21 + 2.4 + 1.7 = 4.31.
  cv::Mat map(rows, cols, CV_32FC2);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      map.at<cv::Point2f>(i, j) = cv::Point2f(ax * j + bx * i + cx, ay * j + by * i + cy);
    }
  }
  return map;
}

void expectNear(double got, double expected, const std::string& where) {
  // The margins are uneven because truncation can only lower a value: 2 below the field, but just
  // 1 above it.
  EXPECT_LE(got, expected + 1.0) << where;
  EXPECT_GE(got, expected - 2.0) << where;
}

// A mosaic remapped through a cell map: site (dr, dc) of the block of map
// point (x, y) holds its colour's field at pixel (2x + dc, 2y + dr).
void expectCellFields(const cv::Mat& out, const cv::Mat& map) {
  for (int r = 0; r < out.rows; ++r) {
    for (int c = 0; c < out.cols; ++c) {
      // Four output samples share one map point. Sample (5, 4) uses map point (2, 2) and is the
      // green at row offset 1, column offset 0, so it is checked against the field at (2x, 2y +
      // 1).
      const cv::Point2f p = map.at<cv::Point2f>(r / 2, c / 2);
      expectNear(out.at<ushort>(r, c), fieldAt(siteOf(r, c), 2 * p.x + (c & 1), 2 * p.y + (r & 1)),
                 "sample " + std::to_string(r) + "," + std::to_string(c));
    }
  }
}

// A 12 x 10 mosaic of uneven values, so that every sample is told apart.
cv::Mat unevenMosaic() {
  // Rows come first here: 10 rows and 12 columns, of signed samples.
  cv::Mat m(10, 12, CV_16SC1);
  cv::RNG rng(7);
  // The generator has a fixed seed, so every run sees the same samples. The upper bound is
  // exclusive: 0 to 3999.
  rng.fill(m, cv::RNG::UNIFORM, 0, 4000);
  return m;
}

// A case pairs a call of a sampler with the value worked out by hand from the raw samples of the
// same mosaic, so neither side depends on the other.
struct SamplerCase {
  const char* name;
  std::function<int(const rawImageData<short>&)> got;
  std::function<int(const cv::Mat&)> expected;
};

TEST(RawSamplers, SitesMeansAndBorders) {
  const cv::Mat m = unevenMosaic();
  // Takes row before column, while the samplers take x before y: R2(5, 6) is checked against
  // samples of row 6.
  const auto s = [](const cv::Mat& img, int row, int col) {
    return static_cast<int>(img.at<short>(row, col));
  };
  // Every ordered comparison with NaN is false, so a range test that only asks whether x is too
  // small or too large would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<SamplerCase> cases = {
      {"R2 between two reds", [](auto& v) { return v.R2(5, 6); },
       [&](const cv::Mat& i) { return (s(i, 6, 4) + s(i, 6, 6)) / 2; }},
      {"R2 on a red", [](auto& v) { return v.R2(4, 6); },
       [&](const cv::Mat& i) { return s(i, 6, 4); }},
      {"R2 at x 10", [](auto& v) { return v.R2(10, 4); }, [](const cv::Mat&) { return 0; }},
      {"R2 at x 10.5", [](auto& v) { return v.R2(10.5f, 4); }, [](const cv::Mat&) { return 0; }},
      {"R2 at x 11.9", [](auto& v) { return v.R2(11.9f, 4); }, [](const cv::Mat&) { return 0; }},
      {"R2 at x -1", [](auto& v) { return v.R2(-1, 4); }, [](const cv::Mat&) { return 0; }},
      {"GG2 on the first green", [](auto& v) { return v.GG2(1, 0); },
       [&](const cv::Mat& i) { return s(i, 0, 1); }},
      {"GG2 at the corner", [](auto& v) { return v.GG2(0, 0); }, [](const cv::Mat&) { return 0; }},
      {"GG2 on a red", [](auto& v) { return v.GG2(2, 2); },
       [&](const cv::Mat& i) {
         // A red site has no green of its own, so its four direct neighbours are averaged: added
         // first and divided once, which truncates once.
         return (s(i, 1, 2) + s(i, 2, 1) + s(i, 2, 3) + s(i, 3, 2)) / 4;
       }},
      {"B2 on the first blue", [](auto& v) { return v.B2(1, 1); },
       [&](const cv::Mat& i) { return s(i, 1, 1); }},
      {"B2 before the first blue column", [](auto& v) { return v.B2(0.5f, 1); },
       [&](const cv::Mat& i) {
         // Blue columns are 1, 3, 5 and so on, so x = 0.5 lies a quarter step before the first.
         // The line through the first two is extended backwards: samples of 100 and 200 give 125 -
         // 50 = 75.
         return static_cast<int>(1.25 * s(i, 1, 1) - 0.25 * s(i, 1, 3));
       }},
      {"B2 at x 0", [](auto& v) { return v.B2(0, 1); }, [](const cv::Mat&) { return 0; }},
      {"B of a cell", [](auto& v) { return v.B(1, 2); },
       [&](const cv::Mat& i) { return s(i, 5, 3); }},
      {"B between cells", [](auto& v) { return v.B(1.5f, 2); },
       [&](const cv::Mat& i) { return (s(i, 5, 3) + s(i, 5, 5)) / 2; }},
      {"B of a negative cell", [](auto& v) { return v.B(-0.5f, 0); },
       [](const cv::Mat&) { return 0; }},
      {"B of the last cell column", [](auto& v) { return v.B(5, 0); },
       [](const cv::Mat&) { return 0; }},
      {"NaN",
       [nan](auto& v) { return v.R2(nan, 2) + v.GG2(2, nan) + v.B2(nan, nan) + v.B(nan, 1); },
       [](const cv::Mat&) { return 0; }},
      {"infinities and huge values",
       [inf](auto& v) {
         // None of these coordinates fits an int, and converting such a float is undefined in C++,
         // so they have to be turned away before any index is computed.
         return v.R2(inf, 2) + v.GG2(-inf, 3) + v.GG2(1e30f, -1e30f) + v.B2(3, 1e30f) +
                v.B(1e30f, 1);
       },
       [](const cv::Mat&) { return 0; }},
  };
  const rawImageData<short> view = vlq::raw::rawView<short>(m);
  for (const SamplerCase& c : cases) {
    EXPECT_EQ(c.got(view), c.expected(m)) << c.name;
  }
  EXPECT_EQ(rawImageData<short>().B(0, 0), 0) << "empty image";
}

TEST(RawSamplers, UnsignedGreenReadsTheFullRange) {
  // As a signed short 60000 would read as -5536, and four such greens add up to 240000, so the sum
  // needs more than 16 bits too.
  cv::Mat m(6, 6, CV_16UC1, cv::Scalar(60000));
  EXPECT_EQ(vlq::raw::rawView<unsigned short>(m).GG2(2, 2), 60000);
}

TEST(RawRemap2, FollowsTheColourFieldsAtEverySite) {
  const cv::Mat mosaic = mosaicOf(colourImage(40, 48));
  // The points run from (1.4, 1.7) to about (41.6, 31.3), which keeps them clear of the borders of
  // the 48 x 40 mosaic. The slight shear makes the fractions vary from site to site.
  const cv::Mat map = affineMap(24, 30, 1.3f, 0.11f, 1.4f, 0.07f, 1.2f, 1.7f);
  cv::Mat out;
  vlq::raw::remap2(mosaic, out, map);
  ASSERT_EQ(out.type(), CV_16UC1);
  ASSERT_EQ(out.size(), map.size());
  for (int i = 0; i < map.rows; ++i) {
    for (int j = 0; j < map.cols; ++j) {
      const cv::Point2f p = map.at<cv::Point2f>(i, j);
      // The colour is decided by the place in the output, not by where the map points: the result
      // is a Bayer mosaic again, with the same pattern.
      expectNear(out.at<ushort>(i, j), fieldAt(siteOf(i, j), p.x, p.y),
                 "site " + std::to_string(i) + "," + std::to_string(j));
    }
  }
}

TEST(RawRemap2, AnOddMapThrowsAndLeavesTheOutput) {
  const cv::Mat mosaic = mosaicOf(colourImage(8, 8));
  cv::Mat out(4, 4, CV_16UC1, cv::Scalar(5));
  // The address and the contents are both checked later: the refusal must come before the output
  // is reallocated or written.
  const uchar* before = out.data;
  // One odd width and one odd height, each with the other side even, so that both are tested
  // separately.
  for (const cv::Size size : {cv::Size(9, 4), cv::Size(4, 3)}) {
    const cv::Mat map = affineMap(size.height, size.width, 1, 0, 0, 0, 1, 0);
    try {
      vlq::raw::remap2(mosaic, out, map);
      ADD_FAILURE() << "no exception for " << size;
    } catch (const cv::Exception& e) {
      // Code, text and function name are all pinned, so rewording the error in remap2 breaks this
      // test.
      EXPECT_EQ(e.code, cv::Error::BadImageSize);
      EXPECT_EQ(e.err, "image size should be even");
      EXPECT_EQ(e.func, "remap2");
    }
  }
  EXPECT_EQ(out.data, before);
  EXPECT_EQ(cv::countNonZero(out != 5), 0);
}

TEST(RawRemap2, ReusesALargeEnoughOutputAndReplacesOthers) {
  const cv::Mat mosaic = mosaicOf(colourImage(16, 16));
  // Shifts by four pixels both ways. An even shift keeps every site on its own colour, so the
  // samples are exact copies: output (3, 3) is mosaic (7, 7).
  const cv::Mat map = affineMap(4, 4, 1, 0, 4, 0, 1, 4);

  // Larger than the 4 x 4 map in both directions. Such an output is kept as it is, and only the
  // area of the map is written.
  cv::Mat large(6, 8, CV_16UC1, cv::Scalar(9));
  const uchar* before = large.data;
  vlq::raw::remap2(mosaic, large, map);
  EXPECT_EQ(large.data, before);
  EXPECT_EQ(large.at<ushort>(0, 0), mosaic.at<ushort>(4, 4));
  EXPECT_EQ(large.at<ushort>(3, 3), mosaic.at<ushort>(7, 7));
  EXPECT_EQ(large.at<ushort>(4, 0), 9) << "below the map's rows stays";
  EXPECT_EQ(large.at<ushort>(0, 4), 9) << "right of the map's columns stays";

  // One output is too small and two have the wrong depth; each has to be replaced by a 16-bit one
  // of the map's size. The loop variable is a copy because the elements of an initializer list are
  // const.
  for (cv::Mat small : {cv::Mat(2, 2, CV_16UC1, cv::Scalar(1)), cv::Mat(4, 4, CV_8UC1),
                        cv::Mat(4, 4, CV_32FC1)}) {
    vlq::raw::remap2(mosaic, small, map);
    EXPECT_EQ(small.type(), CV_16UC1);
    EXPECT_EQ(small.size(), map.size());
    EXPECT_EQ(small.at<ushort>(3, 3), mosaic.at<ushort>(7, 7));
  }
}

TEST(RawRemap2, PointsOutsideTheSourceGiveZero) {
  const cv::Mat mosaic = mosaicOf(colourImage(8, 8));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Eight points in an even shape, as remap2 refuses odd maps.
  cv::Mat map(2, 4, CV_32FC2);
  const std::vector<cv::Point2f> points = {{-3, 2}, {2, -3}, {7.5f, 2}, {2, 7.5f},
                                           {nan, 2}, {inf, -inf}, {1e30f, 1e30f}, {-1e9f, 3}};
  // Fills the map row by row: point 5, the pair of infinities, lands in row 1, column 1.
  for (int k = 0; k < 8; ++k) map.at<cv::Point2f>(k / 4, k % 4) = points[k];
  cv::Mat out;
  vlq::raw::remap2(mosaic, out, map);
  EXPECT_EQ(cv::countNonZero(out), 0);
}

TEST(RawRemapCells, BothMapFormsFollowTheFieldsAndSkipTheLastCells) {
  const cv::Mat mosaic = mosaicOf(colourImage(40, 48));
  // Here the map is in cells of 2 x 2 pixels, not in pixels. Its points reach about (9.1, 7.7) in
  // a mosaic of 24 x 20 cells, so every block has the neighbours it needs.
  const cv::Mat map = affineMap(12, 14, 0.6f, 0.05f, 0.7f, 0.04f, 0.55f, 1.1f);
  cv::Mat out;
  vlq::raw::remap(mosaic, out, map);
  ASSERT_EQ(out.type(), CV_16UC1);
  // Each map point yields a 2 x 2 block, so 14 columns and 12 rows become 28 and 24.
  ASSERT_EQ(out.size(), cv::Size(28, 24));
  expectCellFields(out, map);

  cv::Mat xy[2];
  cv::split(map, xy);
  cv::Mat split;
  // The same map as separate x and y planes must give identical samples, not just close ones.
  vlq::raw::remap(mosaic, split, xy[0], xy[1]);
  EXPECT_EQ(cv::countNonZero(split != out), 0);

  // On an 8 x 8 mosaic (4 x 4 cells) cell row 2 is the last usable one.
  const cv::Mat small = mosaicOf(colourImage(8, 8));
  cv::Mat edge(1, 3, CV_32FC2);
  edge.at<cv::Point2f>(0, 0) = cv::Point2f(1, 2);
  edge.at<cv::Point2f>(0, 1) = cv::Point2f(1, 3);
  edge.at<cv::Point2f>(0, 2) = cv::Point2f(3, 1);
  // Already of the right type and size, so the output is reused, and 7777 remains wherever the
  // remap writes nothing.
  cv::Mat kept(2, 6, CV_16UC1, cv::Scalar(7777));
  vlq::raw::remap(small, kept, edge);
  // Cell (1, 2) begins at pixel column 2 and row 4, and whole coordinates need no blending, so its
  // samples are plain copies.
  EXPECT_EQ(kept.at<ushort>(0, 0), small.at<ushort>(4, 2));
  EXPECT_EQ(kept.at<ushort>(1, 1), small.at<ushort>(5, 3));
  EXPECT_EQ(cv::countNonZero(kept.colRange(2, 6) != 7777), 0) << "last cell row and column";
}

TEST(RawRemapCells, ANewOutputStartsZeroed) {
  const cv::Mat mosaic = mosaicOf(colourImage(8, 8));
  // Every point lies outside, so the remap itself writes no sample and the zeros must come from
  // preparing the output.
  cv::Mat map(2, 2, CV_32FC2, cv::Scalar(-1, -1));
  // Too small to be reused. Mat::create doesn't clear new memory, so a replacement has to be
  // zeroed explicitly.
  cv::Mat out(1, 1, CV_16UC1, cv::Scalar(3));
  vlq::raw::remap(mosaic, out, map);
  ASSERT_EQ(out.size(), cv::Size(4, 4));
  EXPECT_EQ(cv::countNonZero(out), 0);
}

TEST(RawRemapScaled, AHalfSizeCellMapPlacesEachSiteOnItsOwnColour) {
  const cv::Mat mosaic = mosaicOf(colourImage(40, 48));
  const cv::Mat map = affineMap(12, 14, 0.6f, 0.05f, 0.7f, 0.04f, 0.55f, 1.1f);
  cv::Mat out;
  // The rectangle is twice the size of the map in each direction, one map point per 2 x 2 block,
  // so the result can be held to the same fields as the plain cell remap.
  vlq::raw::remap_withScaledMap(mosaic, out, map, cv::Rect(0, 0, 28, 24));
  ASSERT_EQ(out.type(), CV_16UC1);
  ASSERT_EQ(out.size(), cv::Size(28, 24));
  expectCellFields(out, map);

  // An identity map copies the mosaic wherever a cell has its neighbours (the
  // first column's greens have no left neighbour on the green lattice).
  const cv::Mat identity = affineMap(20, 24, 1, 0, 0, 0, 1, 0);
  cv::Mat copy;
  vlq::raw::remap_withScaledMap(mosaic, copy, identity, cv::Rect(0, 0, 48, 40));
  // Covers columns 2 to 45 and rows 0 to 37: the first cell column is left out, and so are the
  // last cell column and row.
  const cv::Rect inner(2, 0, 44, 38);
  EXPECT_EQ(cv::countNonZero(copy(inner) != mosaic(inner)), 0);
}

TEST(RawRemapScaled, TheRectangleIsRoundedToEvenAndPlacedAbsolutely) {
  const cv::Mat mosaic = mosaicOf(colourImage(40, 48));
  const cv::Mat map = affineMap(20, 24, 1, 0, 0, 0, 1, 0);
  cv::Mat whole;
  vlq::raw::remap_withScaledMap(mosaic, whole, map, cv::Rect(0, 0, 48, 40));
  // The map scale follows the rectangle's size, so keep that size.
  cv::Mat part;
  // The rectangle becomes (4, 2) with size 48 x 40, as the odd numbers are rounded down.
  vlq::raw::remap_withScaledMap(mosaic, part, map, cv::Rect(5, 3, 49, 41));
  ASSERT_EQ(part.size(), cv::Size(48, 40));
  const cv::Rect shared(0, 0, 44, 38);
  // The part starts at pixel (4, 2) of the whole, so 48 - 4 = 44 columns and 40 - 2 = 38 rows can
  // be compared.
  EXPECT_EQ(cv::countNonZero(part(shared) != whole(shared + cv::Point(4, 2))), 0);

  // A width of 1 rounds down to 0, so it is refused just like the rectangles that are empty or
  // negative from the start.
  for (const cv::Rect empty : {cv::Rect(0, 0, 1, 8), cv::Rect(0, 0, 8, 0), cv::Rect(0, 0, -4, 8)}) {
    EXPECT_THROW(vlq::raw::remap_withScaledMap(mosaic, part, map, empty), cv::Exception) << empty;
  }
}

struct ConversionCase {
  // Raw samples of one flat colour, signed as in the mosaic they fill. Red and blue are expected
  // divided by 16 and green by 32, rounded down and capped at 255: 4079 gives 254, 8159 gives 254
  // and 100 as blue gives 6.
  short red, green, blue;
  cv::Vec3b bgr;
};

TEST(RawRemapToColour, ConvertsAndSaturatesPerChannel) {
  const std::vector<ConversionCase> cases = {
      {4079, 8159, 100, {6, 254, 254}},
      {4080, 8160, 4095, {255, 255, 255}},
      {4095, 31, 15, {0, 0, 255}},
      {100, 32, 16, {1, 1, 6}},
      {-1, -1, -30000, {255, 255, 255}},  // negatives read as large values
  };
  cv::Mat map(1, 2, CV_32FC2);
  // Well inside the 8 x 8 mosaic, so all the neighbours a sampler needs exist. The second point is
  // outside and has to come out black.
  map.at<cv::Point2f>(0, 0) = cv::Point2f(3, 3);
  map.at<cv::Point2f>(0, 1) = cv::Point2f(-5, -5);
  for (const ConversionCase& c : cases) {
    cv::Mat mosaic(8, 8, CV_16SC1);
    for (int r = 0; r < 8; ++r) {
      for (int col = 0; col < 8; ++col) {
        const Site s = siteOf(r, col);
        // Each colour is constant over the whole mosaic, so blending neighbours can't change it
        // and the conversion alone is tested.
        mosaic.at<short>(r, col) = s == kRed ? c.red : s == kGreen ? c.green : c.blue;
      }
    }
    cv::Mat out;
    // A height of 1 is fine here: the output is a colour image and not a mosaic, so it has no
    // Bayer blocks to keep whole.
    vlq::raw::remap_raw2rgb(mosaic, out, map, cv::Rect(0, 0, 2, 1));
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), c.bgr) << "red " << c.red << " green " << c.green;
    EXPECT_EQ(out.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0)) << "outside";
  }
}

TEST(RawRemapToColour, FollowsTheColourFieldsAndKeepsAlpha) {
  const cv::Mat mosaic = mosaicOf(colourImage(40, 48));
  const cv::Mat map = affineMap(20, 26, 1.3f, 0.11f, 1.4f, 0.07f, 1.2f, 1.7f);
  const cv::Rect rect(7, 3, 26, 20);  // only its size places the output
  // A four-channel output of the right size is written in place. The 77 in its last channel has to
  // survive, since the remap supplies three colours only.
  cv::Mat out(rect.size(), CV_8UC4, cv::Scalar(1, 2, 3, 77));
  const uchar* before = out.data;
  vlq::raw::remap_raw2rgb(mosaic, out, map, rect);
  ASSERT_EQ(out.data, before);
  for (int i = 0; i < out.rows; ++i) {
    for (int j = 0; j < out.cols; ++j) {
      const cv::Point2f p = map.at<cv::Point2f>(i, j);
      const cv::Vec4b px = out.at<cv::Vec4b>(i, j);
      const std::string where = std::to_string(i) + "," + std::to_string(j);
      // One level of tolerance, because a sample truncated just below a multiple of 16 falls into
      // the next lower level: 1600 gives 100, but 1599 gives 99.
      EXPECT_NEAR(px[0], std::min(255.0, std::floor(blueAt(p.x, p.y) / 16)), 1) << where;
      EXPECT_NEAR(px[1], std::min(255.0, std::floor(greenAt(p.x, p.y) / 32)), 1) << where;
      EXPECT_NEAR(px[2], std::min(255.0, std::floor(redAt(p.x, p.y) / 16)), 1) << where;
      EXPECT_EQ(px[3], 77) << where;
    }
  }

  // The scaled form with a map of the rectangle's size is the same, red first.
  cv::Mat scaled;
  vlq::raw::remap_raw2rgb_withScaledMap(mosaic, scaled, map, cv::Rect(0, 0, 26, 20));
  ASSERT_EQ(scaled.type(), CV_8UC3);
  cv::Mat rgb(out.size(), CV_8UC3);
  // Pairs of source and target channel: 0 to 2, 1 to 1 and 2 to 0. This swaps blue and red and
  // leaves the alpha out, to match the red-first order of the scaled form.
  const int fromTo[] = {0, 2, 1, 1, 2, 0};
  cv::mixChannels(&out, 1, &rgb, 1, fromTo, 3);
  EXPECT_EQ(cv::countNonZero(scaled.reshape(1) != rgb.reshape(1)), 0);
}

TEST(RawRemapToColour, ReplacesOtherOutputsAndRefusesBadInput) {
  const cv::Mat mosaic = mosaicOf(colourImage(16, 16));
  const cv::Mat map = affineMap(4, 6, 1, 0, 2, 0, 1, 2);
  const cv::Rect rect(0, 0, 6, 4);
  // Wrong channel counts, a wrong depth and a missing row: each one alone is reason enough to
  // replace the output.
  for (cv::Mat out : {cv::Mat(4, 6, CV_8UC1), cv::Mat(4, 6, CV_16UC3), cv::Mat(3, 6, CV_8UC3),
                      cv::Mat(4, 6, CV_8UC2)}) {
    vlq::raw::remap_raw2rgb(mosaic, out, map, rect);
    EXPECT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.size(), rect.size());
  }
  cv::Mat out;
  // Eight columns are asked for and the map has six, so going on would read past the end of its
  // rows.
  EXPECT_THROW(vlq::raw::remap_raw2rgb(mosaic, out, map, cv::Rect(0, 0, 8, 4)), cv::Exception)
      << "map smaller than the rectangle";
  EXPECT_THROW(vlq::raw::remap_raw2rgb(cv::Mat(16, 16, CV_8UC1), out, map, rect), cv::Exception)
      << "8-bit source";
  EXPECT_THROW(vlq::raw::remap2(mosaic, out, cv::Mat(4, 4, CV_32FC1)), cv::Exception)
      << "one-channel map where points are needed";
  // A rectangle without width has no scale to derive from the map, so it has to be refused and not
  // treated as an empty success.
  EXPECT_THROW(vlq::raw::remap_raw2rgb_withScaledMap(mosaic, out, map, cv::Rect(0, 0, 0, 4)),
               cv::Exception);
}

}  // namespace
