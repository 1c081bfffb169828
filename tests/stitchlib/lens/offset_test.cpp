/*
 * Exercises the text form of a lens calibration: a lens count, the numbers of each lens and a
 * version, joined by underscores. Offset::setOffset parses such a string into fields, the getters
 * and setters reach them, and getOffset writes them back, so most checks are round trips. Parsing
 * is lenient about single tokens but gives no lenses when there are too few of them for the count.
 * Offset::problem is the strict counterpart, which takes the raw string and reports the first lens
 * that cannot be used.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dewarp.h"
#include "Offset.h"

namespace {

using vlq::Lens;
using vlq::Offset;

// The order is count, then radius, centre x, centre y, yaw, pitch, roll, width, height and type,
// then version: 1 + 9 + 1 = 11 tokens. Radius stands before the centre and yaw before roll, unlike
// the argument order of getCircle and getEuler.
const char* kOneLens = "1_950.000_960.000_540.000_0.000_90.000_0.000_1920_1080_3_1";

// Six distinct lens groups, as the calibration writes them.
std::string sixLensString() {
  // Nine tokens per lens plus count and version give 6 * 9 + 2 = 56. The numbers differ between
  // lenses so that a value read from the wrong group shows up.
  return "6_"
         "1500.500_1520.250_1498.125_0.000_1.500_-0.250_3040_3040_12_"
         "1501.000_1519.000_1500.000_60.125_-2.000_0.500_3040_3040_12_"
         "1499.750_1521.500_1497.875_120.000_0.000_0.000_3040_3040_12_"
         "1502.250_1518.750_1501.500_180.500_0.750_-1.125_3040_3040_12_"
         "1500.000_1520.000_1500.000_-120.000_-0.500_1.000_3040_3040_12_"
         "1498.875_1522.125_1499.250_-60.250_0.250_0.000_3040_3040_12_"
         "7";
}

// With a count of 2 the layout changes: six reals per circle, then one width, height and type for
// both, then the version, so 1 + 2 * 6 + 3 + 1 = 17 tokens. Both centres are positions in the same
// 3840-wide image.
std::string twoCircleString() {
  return "2_900.000_960.000_950.000_0.000_90.000_0.000_"
         "905.500_2880.000_955.000_180.000_-90.000_1.500_"
         "3840_1920_10_5";
}

TEST(OffsetTest, ExampleStringParsesToItsFieldsAndWritesBackByteForByte) {
  Offset offset;
  offset.setOffset(kOneLens);

  // Starts at a value the string does not hold, so the 1 expected below has to come from
  // getCircleNum.
  int count = -1;
  Lens::LENSVER version;
  std::vector<Lens::LENSTYPE> types;
  std::vector<int> widths, heights;
  std::vector<float> cx, cy, radius, roll, pitch, yaw;
  EXPECT_TRUE(offset.getCircleNum(count));
  EXPECT_TRUE(offset.getVersion(version));
  EXPECT_TRUE(offset.getLensType(types));
  EXPECT_TRUE(offset.getWidthAndHeight(widths, heights));
  EXPECT_TRUE(offset.getCircle(cx, cy, radius));
  EXPECT_TRUE(offset.getEuler(roll, pitch, yaw));

  EXPECT_EQ(count, 1);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(types, std::vector<Lens::LENSTYPE>{Lens::LENSTYPE_3});
  EXPECT_EQ(widths, std::vector<int>{1920});
  EXPECT_EQ(heights, std::vector<int>{1080});
  EXPECT_EQ(radius, std::vector<float>{950.0f});
  EXPECT_EQ(cx, std::vector<float>{960.0f});
  EXPECT_EQ(cy, std::vector<float>{540.0f});
  EXPECT_EQ(yaw, std::vector<float>{0.0f});
  EXPECT_EQ(pitch, std::vector<float>{90.0f});
  EXPECT_EQ(roll, std::vector<float>{0.0f});

  std::string written;
  EXPECT_TRUE(offset.getOffset(written));
  // The exact match fixes the number format too: reals carry three decimals, while sizes, type and
  // version are plain integers.
  EXPECT_EQ(written, kOneLens);
}

TEST(OffsetTest, SixLensStringRoundTrips) {
  const std::string text = sixLensString();
  ASSERT_EQ(Offset::split(text).size(), 56u);
  Offset offset;
  offset.setOffset(text);
  int count = 0;
  offset.getCircleNum(count);
  EXPECT_EQ(count, 6);
  std::vector<float> roll, pitch, yaw;
  offset.getEuler(roll, pitch, yaw);
  // Index 3 is the fourth group, whose angles stand in the text as 180.500_0.750_-1.125, that is
  // yaw, pitch, roll.
  EXPECT_FLOAT_EQ(yaw[3], 180.5f);
  EXPECT_FLOAT_EQ(roll[3], -1.125f);
  EXPECT_FLOAT_EQ(pitch[1], -2.0f);

  std::string written;
  offset.getOffset(written);
  EXPECT_EQ(written, text);

  Offset again;
  again.setOffset(written);
  std::string rewritten;
  again.getOffset(rewritten);
  EXPECT_EQ(rewritten, text);
}

TEST(OffsetTest, VersionComesFromTheLastTokenWhereverItStands) {
  struct Case {
    std::string text;
    int count;
    int version;
  };
  const std::string six = sixLensString();
  const std::string sixGroups = six.substr(0, six.size() - 1);  // ends in "_"
  // Surplus tokens do not disturb the lenses, which are read from the front. In the fourth case 1
  // + 54 + 3 = 58 tokens give version 5, and the 3 and 4 before it are ignored.
  const std::vector<Case> cases = {
      {six, 6, 7},
      {six + "_9", 6, 9},         // one extra token: the version moves to it
      {six + "_", 6, 0},          // trailing "_": empty last token
      {sixGroups + "3_4_5", 6, 5},
      {std::string(kOneLens) + "_", 1, 0},
      {"0_3", 0, 3},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Offset offset;
    offset.setOffset(c.text);
    int count = -1;
    Lens::LENSVER version;
    offset.getCircleNum(count);
    offset.getVersion(version);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(static_cast<int>(version), c.version);
  }
}

// A string with n separators gives n + 1 tokens, even when it is empty. Dropping empty tokens
// would move later fields forward after a doubled separator and hide a trailing one, which has to
// read as version 0.
TEST(OffsetTest, SplitKeepsEmptyTokens) {
  EXPECT_EQ(Offset::split(""), std::vector<std::string>{""});
  EXPECT_EQ(Offset::split("1__2"), (std::vector<std::string>{"1", "", "2"}));
  EXPECT_EQ(Offset::split("1_2_"), (std::vector<std::string>{"1", "2", ""}));
  EXPECT_EQ(Offset::split("_"), (std::vector<std::string>{"", ""}));
}

TEST(OffsetTest, TwoCircleFormSharesSizeAndTypeAndWritesSeventeenTokens) {
  Offset offset;
  offset.setOffset(twoCircleString());
  int count = 0;
  offset.getCircleNum(count);
  ASSERT_EQ(count, 2);
  std::vector<int> widths, heights;
  std::vector<Lens::LENSTYPE> types;
  std::vector<float> cx, cy, radius, roll, pitch, yaw;
  offset.getWidthAndHeight(widths, heights);
  offset.getLensType(types);
  offset.getCircle(cx, cy, radius);
  offset.getEuler(roll, pitch, yaw);
  // The single 3840 and 1920 in the string are repeated for each circle, so callers can index
  // every list by lens.
  EXPECT_EQ(widths, (std::vector<int>{3840, 3840}));
  EXPECT_EQ(heights, (std::vector<int>{1920, 1920}));
  EXPECT_EQ(types, (std::vector<Lens::LENSTYPE>{Lens::LENSTYPE_10, Lens::LENSTYPE_10}));
  EXPECT_EQ(cx, (std::vector<float>{960.0f, 2880.0f}));
  EXPECT_EQ(radius, (std::vector<float>{900.0f, 905.5f}));
  EXPECT_EQ(pitch, (std::vector<float>{90.0f, -90.0f}));
  EXPECT_EQ(roll, (std::vector<float>{0.0f, 1.5f}));

  std::string written;
  offset.getOffset(written);
  EXPECT_EQ(written, twoCircleString());
  const std::vector<std::string> tokens = Offset::split(written);
  EXPECT_EQ(tokens.size(), 17u);
  // An empty token here would mean a doubled, leading or trailing separator in the written text.
  for (const std::string& token : tokens) EXPECT_FALSE(token.empty());
}

TEST(OffsetTest, SettersChangeFieldsAndGetOffsetWritesThem) {
  Offset offset;
  offset.setOffset(kOneLens);
  // Arguments are centre x, centre y, radius here and roll, pitch, yaw in setEuler. The expected
  // string starts with 300.000 and has the angles as 3.000_2.000_1.000, so swapped arguments would
  // be noticed.
  offset.setCircle({100.5f}, {200.25f}, {300.0f});
  offset.setEuler({1.0f}, {2.0f}, {3.0f});
  offset.setWidthAndHeight({640}, {480});
  offset.setLensType({Lens::LENSTYPE_12});
  offset.setVersion(Lens::LENSVER_0);
  std::string written;
  offset.getOffset(written);
  EXPECT_EQ(written, "1_300.000_100.500_200.250_3.000_2.000_1.000_640_480_12_0");

  // A count larger than the lists writes zeros instead of reading past them.
  offset.setCircleNum(2);
  offset.getOffset(written);
  EXPECT_EQ(written,
            "2_300.000_100.500_200.250_3.000_2.000_1.000_0.000_0.000_0.000_0.000_0.000_0.000_"
            "640_480_12_0");
}

// Strings that lack tokens for their count, or carry a negative or huge
// count, parse to no lenses in both readers (and stay clean under ASan).
TEST(OffsetTest, MalformedStringsParseToNoLenses) {
  // The need is 9 * count + 2 tokens, or 17 for two circles. For the count 2147483647 that product
  // does not fit in 32 bits, and the twenty-digit count does not fit even in 64.
  const std::string six = sixLensString();
  const std::vector<std::string> bad = {
      "6_1_2_3",
      six.substr(0, six.rfind('_')),  // 55 tokens: one short
      "2_1_2_3_4_5_6_7_8_9_10_11_12_13_14_15",  // two-circle form, 16 tokens
      "-3_1_2_3",
      "-1",
      "99999999999999999999_1_2",
      "2147483647_1",
      "1",
      "1_950",
      "garbage",
      "_____",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    Offset offset;
    offset.setOffset(text);
    int count = -1;
    std::vector<float> cx, cy, radius;
    std::vector<Lens::LENSTYPE> types;
    offset.getCircleNum(count);
    offset.getCircle(cx, cy, radius);
    offset.getLensType(types);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(cx.empty());
    EXPECT_TRUE(types.empty());
    std::string written;
    offset.getOffset(written);
    // With no lenses, only the count and the version are left to write.
    EXPECT_EQ(Offset::split(written).size(), 2u);

    vlq::Dewarp dewarp;
    dewarp.setOffset(text);
    EXPECT_TRUE(dewarp.lensParams().empty());
    EXPECT_TRUE(dewarp.eulers().empty());
  }
}

// A token with no leading number reads as 0, so "abc" puts the centre at x = 0 without any error.
// Callers that need to reject such text have to ask Offset::problem, which reports a stray byte
// after a number in the next test.
TEST(OffsetTest, GarbledTokensReadAsTheirNumericPrefix) {
  Offset offset;
  offset.setOffset("1_950.5px_abc_540_0_90_0_1920x_1080_3_1");
  std::vector<float> cx, cy, radius;
  std::vector<int> widths, heights;
  offset.getCircle(cx, cy, radius);
  offset.getWidthAndHeight(widths, heights);
  EXPECT_FLOAT_EQ(radius[0], 950.5f);
  EXPECT_FLOAT_EQ(cx[0], 0.0f);
  EXPECT_EQ(widths[0], 1920);
}

// Strings the camera and the calibration write pass; the faults that made a
// black or smeared panorama are named with their lens.
TEST(OffsetTest, ProblemNamesTheLensAndFieldThatCannotBeBlended) {
  const std::string six = sixLensString();
  struct Case {
    std::string name;
    std::string text;
    // -1 is a fault of the whole string, such as a bad count or too few tokens; 0 and up is the
    // index of the lens at fault.
    int lens;  // -2: usable
    // Text that the message must contain. It is matched as a part, so the wording around it may
    // change, but the field name or the quoted token has to stay.
    std::string piece;
  } cases[] = {
      {"one lens", kOneLens, -2, ""},
      {"six lenses", six, -2, ""},
      {"two circles", twoCircleString(), -2, ""},
      {"trailing separator", six + "_", -2, ""},
      {"extra tokens", six + "_9_8", -2, ""},
      {"integer-looking reals", "1_950_960_540_0_90_0_1920_1080_3_1", -2, ""},
      {"real-looking sizes", "1_950.0_960.0_540.0_0.0_90.0_0.0_1920.000_1080.000_3_1", -2, ""},
      {"count not a number", "x_1_2", -1, "lens count"},
      {"too few tokens", "6_1_2_3", -1, "need 56 fields"},
      {"nan angle", "1_950.000_960.000_540.000_nan_90.000_0.000_1920_1080_3_1", 0, "yaw \"nan\""},
      {"inf centre", "1_950.000_inf_540.000_0.000_90.000_0.000_1920_1080_3_1", 0, "not finite"},
      {"huge roll", "1_950.000_960.000_540.000_0.000_90.000_-1e30_1920_1080_3_1", 0, "roll"},
      {"zero radius", "1_0.000_960.000_540.000_0.000_90.000_0.000_1920_1080_3_1", 0, "radius"},
      {"height one", "1_950.000_960.000_540.000_0.000_90.000_0.000_1920_1_3_1", 0, "height \"1\""},
      {"centre below", "1_950.000_960.000_-1.000_0.000_90.000_0.000_1920_1080_3_1", 0, "centre y"},
      {"doubled separator", "1_950.000__960.000_540.000_0.000_90.000_0.000_1920_1080_3_1", 0,
       "centre x \"\""},
      {"stray bytes", "1_950.000_960.000_540.0\x01_0.000_90.000_0.000_1920_1080_3_1", 0,
       "not a number"},
      {"second circle", "2_900.000_960.000_950.000_0.000_90.000_0.000_"
                        "0.000_2880.000_955.000_180.000_-90.000_1.500_3840_1920_10_5",
       1, "radius"},
  };
  for (const auto& c : cases) {
    // No case expects -3, so a faulty string for which problem leaves the lens unset fails the
    // comparison below.
    int lens = -3;
    const std::string why = Offset::problem(c.text, lens);
    if (c.lens == -2) {
      EXPECT_EQ(why, "") << c.name;
      continue;
    }
    EXPECT_EQ(lens, c.lens) << c.name << ": " << why;
    EXPECT_NE(why.find(c.piece), std::string::npos) << c.name << ": " << why;
  }
  // The sixth lens's faults are blamed on it, not on an earlier one.
  std::string bad = six;
  // The seven characters of "-60.250" are the yaw of the last group, so the fault belongs to index
  // 5.
  bad.replace(bad.rfind("-60.250"), 7, "nan");
  int lens = -3;
  EXPECT_NE(Offset::problem(bad, lens), "");
  EXPECT_EQ(lens, 5);
}

}  // namespace
