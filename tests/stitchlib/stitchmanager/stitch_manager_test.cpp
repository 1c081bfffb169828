// The stitch manager: its offset-string operations (two parsers, the
// 4000 x 3000 <-> 3840 x 2160 transform, the splitter) and the calibrator it
// makes only from six circles.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Stitcher/StitchManager.h"

namespace {

using vlq::StitchManager;

// Both streams are captured so the body prints nothing into the test output. Stderr is dropped,
// and stdout is returned for tests that check what was logged.
std::string silently(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  body();
  ::testing::internal::GetCapturedStderr();
  return ::testing::internal::GetCapturedStdout();
}

// The trailing separator lets lens entries be chained straight after the count and be followed by
// the closing token.
std::string lens(const std::string& fields) { return fields + "_"; }

TEST(StitchManagerSplit, PiecesTable) {
  struct Row {
    std::string text, delimiters;
    std::vector<std::string> pieces;
  };
  // Neighbouring, leading and trailing delimiters each leave an empty piece, and an empty text
  // still gives one. With no delimiters the text stays whole, and with several each character
  // splits on its own.
  const std::vector<Row> rows = {
      {"a__b_", "_", {"a", "", "b", ""}},
      {"", "_", {""}},
      {"a_b", "", {"a_b"}},
      {"_a", "_", {"", "a"}},
      {"1_2;3", "_;", {"1", "2", "3"}},
  };
  for (const Row& row : rows) {
    // Seeded with one entry to show that split appends to the list and does not clear it.
    std::vector<std::string> pieces{"kept"};
    std::string text = row.text, delimiters = row.delimiters;
    vlq::split(text, delimiters, &pieces);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), row.pieces.begin(), row.pieces.end());
    EXPECT_EQ(pieces, expected) << row.text;
  }
}

TEST(StitchManagerParse, OneAndTwoCircleLayoutsAndShortStrings) {
  std::string six = "6_";
  for (int i = 0; i < 6; ++i) {
    // Nine tokens per circle: r, cx, cy, yaw, pitch, roll, width, height, type. For i = 5 that is
    // 1005_2005_1500_300_1.5_-2.25_4000_3000_12, the values checked below.
    six += lens(std::to_string(1000 + i) + "_" + std::to_string(2000 + i) + "_1500_" +
                std::to_string(60 * i) + "_1.5_-2.25_4000_3000_12");
  }
  six += "7";
  std::vector<float> cx, cy, r, roll, pitch, yaw;
  std::vector<int> w, h, types;
  StitchManager::parse(six, cx, cy, r, roll, pitch, yaw, w, h, types, 0);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[5], 1005);
  EXPECT_EQ(cx[5], 2005);
  EXPECT_EQ(cy[5], 1500);
  EXPECT_EQ(yaw[5], 300);
  EXPECT_EQ(pitch[5], 1.5f);
  EXPECT_EQ(roll[5], -2.25f);
  EXPECT_EQ(w, std::vector<int>(6, 4000));
  EXPECT_EQ(h, std::vector<int>(6, 3000));
  EXPECT_EQ(types, std::vector<int>(6, 12));

  // Count 2 reads the two-circle layout, whatever follows; int lists alone.
  std::string two = "2" + six.substr(1);
  // The -1 entries show whether the parse writes to the int lists. With a count of 2 each circle
  // takes six tokens, so the second starts at token 7, which is the 4000 written as a width above.
  w.assign(2, -1);
  StitchManager::parse(two, cx, cy, r, roll, pitch, yaw, w, h, types, 0);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], 4000);  // token 7
  EXPECT_EQ(cx[1], 3000);
  EXPECT_EQ(w, std::vector<int>(2, -1));

  // Empty, short and negative counts: every list empty.
  for (std::string bad : {std::string(""), std::string("6_1_2_3"), std::string("-3_1_2"),
                          six.substr(0, six.size() - 30)}) {
    SCOPED_TRACE(bad);
    // The float lists still hold two entries when the first string is parsed, so finding them
    // empty shows that a refused string clears old results. The last string breaks off inside the
    // sixth circle's cy, after 150.
    StitchManager::parse(bad, cx, cy, r, roll, pitch, yaw);
    EXPECT_TRUE(cx.empty() && cy.empty() && r.empty() && roll.empty() && pitch.empty() &&
                yaw.empty());
  }
}

TEST(StitchManagerTransform, FramesTable) {
  struct Row {
    std::string in;
    int direction;
    std::string out;
  };
  const std::string version = "7";
  // Direction 0 moves the centre 2000, 1500 to 1920, 1080 and keeps the radius at 1500. Direction
  // 1 goes back. The third row, at half the size, gives the same result as the first, so its
  // radius doubles from 750 to 1500. Direction 2 keeps the frame and only rewrites the floats with
  // three decimals.
  const std::vector<Row> rows = {
      {"1_1500_2000_1500_10_20_30_4000_3000_12_7", 0,
       "1_1500.000_1920.000_1080.000_10.000_20.000_30.000_3840_2160_12_7"},
      {"1_1500.000_1920.000_1080.000_10.000_20.000_30.000_3840_2160_12_7", 1,
       "1_1500.000_2000.000_1500.000_10.000_20.000_30.000_4000_3000_12_7"},
      {"1_750_1000_750_0_0_0_2000_1500_12_7", 0,
       "1_1500.000_1920.000_1080.000_0.000_0.000_0.000_3840_2160_12_7"},
      {"1_1.23456_2_3_4_5_6_640_480_10_6", 2, "1_1.235_2.000_3.000_4.000_5.000_6.000_640_480_10_6"},
  };
  for (const Row& row : rows) {
    std::string in = row.in, out;
    const std::string log = silently([&] { StitchManager::transformOffset(in, out, row.direction); });
    EXPECT_EQ(out, row.out) << row.in;
    EXPECT_NE(log.find("inOffset:" + row.in), std::string::npos) << log;
    EXPECT_NE(log.find("outOffset:" + row.out), std::string::npos) << log;
  }
  // An empty string has no lenses: count 0, version 0.
  std::string empty, out;
  silently([&] { StitchManager::transformOffset(empty, out, 0); });
  EXPECT_EQ(out, "0_0");
  // Short, negative, two-circle and zero-width strings leave out alone.
  for (std::string bad : {std::string("1_1500_2000"), std::string("-1_7"),
                          std::string("2_1_2_3_4_5_6_1_2_3_4_5_6_640_480_12_7"),
                          std::string("1_1500_2000_1500_0_0_0_0_3000_12_7")}) {
    // A fresh marker for each string, hiding the outer out, so that even a partial write shows.
    // The two-circle layout that parse accepts is refused here.
    std::string out = "untouched";
    silently([&] { StitchManager::transformOffset(bad, out, 0); });
    EXPECT_EQ(out, "untouched") << bad;
  }
}

TEST(StitchManagerCalibrator, MadeOnlyFromSixCircles) {
  StitchManager manager;
  // One list serves as cx, cy and r, since only the number of circles matters here.
  std::vector<float> five(5, 100.0f);
  std::vector<int> widths(5, 640), heights(5, 480), types(5, 12);
  manager.setEnvironment(vlq::CALIB_ENV_STRICT);  // nothing to set yet
  manager.initParams(five, five, five, widths, heights, types, vlq::Lens::LENSVER(7),
                     vlq::PANO_MONO, vlq::PLATFORM_HOST);
  EXPECT_FALSE(manager.hasCalibrator());
  std::vector<cv::Mat> none;
  manager.addImage(none);
  std::string out = "kept";
  EXPECT_EQ(manager.getOffset(out, vlq::OFFSET_PANO), 0);
  EXPECT_EQ(out, "kept");
  // One entry in each list, so the empty lists below show that this overload clears them even
  // without a calibrator.
  std::vector<float> cx{1}, cy{1}, r{1}, roll{1}, pitch{1}, yaw{1};
  manager.getOffset(cx, cy, r, roll, pitch, yaw);
  EXPECT_TRUE(cx.empty() && yaw.empty());
}

}  // namespace
