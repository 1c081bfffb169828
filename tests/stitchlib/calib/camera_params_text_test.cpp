// The lens records as offset-string fields: exact groups, the whole-string
// reader (and the strings it refuses), the one-lens stream reader and the
// two-lens form.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "AutoCalib/CameraParamsText.h"
#include "RecordMatrices.h"
#include "RigFixture.h"

namespace {

// Writes one lens group after existing text. The "kept_" prefix shows that toString appends to the
// string instead of replacing it.
template <typename T>
std::string group(int lensType, int version) {
  tagFisheyeIntrincParams<T> lens(lensType, version);
  lens.cx = 1500;
  lens.cy = 1500;
  lens.radius = 1400;
  const tagExtrincParams<T> pose(T(10), T(20), T(30), lensType, version);
  std::string out = "kept_";
  toString(out, lens, pose, cv::Size(3000, 3000));
  return out;
}

// The string after its first nine tokens.
std::string withoutFirstGroup(const std::string& body) {
  // A group has nine tokens: three for the circle, three angles, width, height and type. Each pass
  // moves just past the next separator, so the body must hold at least nine; a failed find would
  // give npos, and adding 1 wraps that to 0.
  size_t at = 0;
  for (int i = 0; i < 9; ++i) at = body.find('_', at) + 1;
  return body.substr(at);
}

using calib_test::rotationOf;

template <typename T>
class TextTest : public ::testing::Test {};
TYPED_TEST_SUITE(TextTest, calib_test::RealTypes);

TYPED_TEST(TextTest, GroupCarriesCircleAnglesSizeAndType) {
  using T = TypeParam;
  // The radius comes before the centre, and the second angle before the first: the pose is built
  // from 10, 20, 30 and written as 20, 10, 30. The group ends with a separator and carries no
  // version.
  EXPECT_EQ(group<T>(3, 7), "kept_1400.000_1500.000_1500.000_20.000_10.000_30.000_3000_3000_3_");
  struct Case {
    int type;
    int version;
    const char* angles;
  };
  // For type 13 at version 8 the pose gains Rz(180) on the right. Ry(10) Rz(20) Rx(30) Rz(180)
  // equals Ry(-170) Rz(-20) Rx(150), and with the second angle written first that reads -20, -170,
  // 150.
  for (const Case& c : {Case{3, 6, "_20.000_10.000_30.000_"}, Case{13, 7, "_20.000_10.000_30.000_"},
                        Case{13, 0, "_20.000_10.000_30.000_"}, Case{13, -1, "_20.000_10.000_30.000_"},
                        Case{13, 8, "_-20.000_-170.000_150.000_"}}) {
    SCOPED_TRACE(::testing::Message() << c.type << " v" << c.version);
    EXPECT_NE(group<T>(c.type, c.version).find(c.angles), std::string::npos)
        << group<T>(c.type, c.version);
  }
}

// Values far outside pixel ranges are written in full, not cut at a buffer.
TEST(TextWriterTest, LongValuesAreWrittenInFull) {
  tagFisheyeIntrincParams<double> lens(3, 7);
  lens.radius = 1e250;
  lens.cx = -1e250;
  std::string out;
  toString(out, lens, tagExtrincParams<double>(), cv::Size(3000, 3000));
  EXPECT_GT(out.size(), 500u);
  EXPECT_GE(out.find('_'), 254u);  // some 250 digits and ".000"
  // The tail is 13 characters long. Finding it whole shows that the fields after the long numbers
  // were written too.
  EXPECT_EQ(out.substr(out.size() - 13), "_3000_3000_3_");
}

// A whole string read back and written again is the same text.
TYPED_TEST(TextTest, SixLensStringReadsBackAndWritesBackUnchanged) {
  using T = TypeParam;
  for (int version : {7, 6}) {
    const std::string text = halvo_test::makeRig(11, version).truth;
    SCOPED_TRACE(text);
    // The three vectors start with the wrong lengths, one too short, one too long and one empty,
    // so the reader has to size them itself.
    std::vector<tagFisheyeIntrincParams<T>> lenses(2);
    std::vector<tagExtrincParams<T>> poses(9);
    std::vector<cv::Size> sizes;
    ASSERT_EQ(fromString(text, lenses, poses, sizes), 6);
    ASSERT_EQ(poses.size(), 6u);
    // toString writes only the groups, so the count in front and the version at the end are added
    // here.
    std::string again = "6_";
    for (int i = 0; i < 6; ++i) {
      // The string holds one version at its end, and the reader must copy it to each lens.
      EXPECT_EQ(lenses[i].version, version);
      EXPECT_EQ(lenses[i].lensType, 12);
      // The field of view is not in the text; it follows from lens type 12.
      EXPECT_EQ(lenses[i].fov, T(200));
      EXPECT_EQ(sizes[i], cv::Size(640, 480));
      toString(again, lenses[i], poses[i], sizes[i]);
    }
    again += std::to_string(lenses[0].version);
    EXPECT_EQ(again, text);
  }
}

TEST(TextReaderTest, TrailingSeparatorLeavesTheVersionUnknown) {
  std::string text = halvo_test::makeRig(3).truth;
  // Keeps the last separator and drops the version behind it, so the version token is there but
  // empty.
  text = text.substr(0, text.rfind('_') + 1);
  std::vector<tagFisheyeIntrincParams<float>> lenses;
  std::vector<tagExtrincParams<float>> poses;
  std::vector<cv::Size> sizes;
  ASSERT_EQ(fromString(text, lenses, poses, sizes), 6);
  for (const auto& lens : lenses) EXPECT_EQ(lens.version, -1);
}

TEST(TextReaderTest, RefusesCountsTheStringDoesNotHold) {
  const std::string good = halvo_test::makeRig(3).truth;
  // Removes "6_", leaving six groups and the version, so that each case can put its own count in
  // front.
  const std::string body = good.substr(2);
  struct Case {
    const char* name;
    std::string text;
  };
  // The reader must compare the count with the tokens present. The huge count is the largest
  // 32-bit int, and nine times that no longer fits an int. The two-lens case has 16 tokens after
  // its count: six per lens, then one shared size, type and version. Two full groups need 18, so
  // the whole-string reader refuses it.
  const Case cases[] = {
      {"negative count", "-6_" + body},
      {"one group short", "6_" + withoutFirstGroup(body)},
      {"count beyond the groups", "7_" + body},
      {"huge count", "2147483647_" + body},
      {"two lenses, two-circle length only", "2_1_2_3_4_5_6_7_8_9_10_11_12_640_480_12_7"},
      {"empty", ""},
      {"no number", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three entries in each vector beforehand, so finding them empty shows that a refusal clears
    // old contents.
    std::vector<tagFisheyeIntrincParams<float>> lenses(3);
    std::vector<tagExtrincParams<float>> poses(3);
    std::vector<cv::Size> sizes(3);
    EXPECT_EQ(fromString(c.text, lenses, poses, sizes), 0);
    EXPECT_TRUE(lenses.empty());
    EXPECT_TRUE(poses.empty());
    EXPECT_TRUE(sizes.empty());
  }
}

TEST(TextReaderTest, OneLensReaderTakesAnySeparator) {
  std::istringstream in("1400.000,1500.000,1500.000,20.000,10.000,30.000,3000,3000,3,");
  tagFisheyeIntrincParams<double> lens;
  // The group has no version field, so the caller sets it on the record before reading. The angles
  // are then asked for with the same type and version.
  lens.version = 7;
  tagExtrincParams<double> pose;
  cv::Size size;
  fromString(in, lens, pose, size);
  EXPECT_EQ(lens.radius, 1400.0);
  EXPECT_EQ(lens.cx, 1500.0);
  EXPECT_EQ(lens.cy, 1500.0);
  EXPECT_EQ(size, cv::Size(3000, 3000));
  EXPECT_EQ(lens.lensType, 3);
  // Field of view and coefficients are absent from the text and are filled in from the lens type
  // that was read.
  EXPECT_EQ(lens.fov, 236.0);
  const tagFisheyeIntrincParams<double> model(3, 7);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lens.coeffs[i], model.coeffs[i]);
  double e0, e1, e2;
  pose.getEuler(e0, e1, e2, 3, 7);
  // The text holds 20 before 10; the reader swaps them back, so the first angle is 10 again.
  EXPECT_NEAR(e0 * 180 / CV_PI, 10.0, 1e-4);
  EXPECT_NEAR(e1 * 180 / CV_PI, 20.0, 1e-4);
  EXPECT_NEAR(e2 * 180 / CV_PI, 30.0, 1e-4);
}

// The two-lens writer marks its first lens; the reader, given the text after
// "2_", builds both poses back.
TEST(TwoLensTextTest, WriterTextReadsBackToTheSamePoses) {
  for (int type : {13, 3}) {
    for (int version : {0, 7, 8}) {
      SCOPED_TRACE(::testing::Message() << type << " v" << version);
      tagFisheyeIntrincParams<double> lens1(type, version), lens2(type, version);
      lens1.cx = 960;
      lens1.cy = 950;
      lens1.radius = 900;
      lens2.cx = 2880;
      lens2.cy = 955;
      lens2.radius = 905;
      const tagExtrincParams<double> pose1(-5.0, 12.0, 3.0, type, version);
      const tagExtrincParams<double> pose2(4.0, 170.0, -2.0, type, version);
      std::string text;
      toString(text, lens1, lens2, pose1, pose2, cv::Size(3840, 1920));
      ASSERT_EQ(text.substr(0, 2), "2_");
      // Size, type and version stand once at the end for both lenses, unlike the nine-token group,
      // which repeats size and type for each lens.
      const std::string tail = "_3840_1920_" + std::to_string(type) + "_" + std::to_string(version);
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

      tagFisheyeIntrincParams<double> back1, back2;
      tagExtrincParams<double> backPose1, backPose2;
      cv::Size size;
      // The reader expects the text without its count, so "2_" is cut off first. The version comes
      // from the text here and need not be set beforehand.
      fromString(text.substr(2), back1, back2, backPose1, backPose2, size);
      EXPECT_EQ(size, cv::Size(3840, 1920));
      EXPECT_EQ(back1.lensType, type);
      EXPECT_EQ(back1.version, version);
      EXPECT_EQ(back2.radius, 905.0);
      EXPECT_EQ(back2.cx, 2880.0);
      // Compares rotation matrices instead of axis-angle values, because different vectors can
      // describe the same turn, such as a half turn with either sign.
      EXPECT_LT(cv::norm(rotationOf(backPose1) - rotationOf(pose1), cv::NORM_INF), 1e-4);
      // Type 13 from version 8 up comes back turned (the lens records' rule);
      // the first lens is flagged negative and is spared.
      if (type != 13 || version < 8) {
        EXPECT_LT(cv::norm(rotationOf(backPose2) - rotationOf(pose2), cv::NORM_INF), 1e-4);
      }
    }
  }
}

}  // namespace
