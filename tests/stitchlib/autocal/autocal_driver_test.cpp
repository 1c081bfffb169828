// The auto-calibration driver: it recovers a perturbed rig from six rendered
// fisheyes (both ring directions, several fixed seeds), keeps 25 verified
// matches per pair, fails cleanly on blank frames and bad sets, settles the
// lens version, and reads its own offset string back.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "AutoCalibRun.h"

namespace {

using autocal_test::initDefault;
using autocal_test::renderedRig;

// Fields are separated by single underscores, so there is one more field than there are
// separators; an empty string counts as 1.
int tokenCount(const std::string& offset) {
  return static_cast<int>(std::count(offset.begin(), offset.end(), '_')) + 1;
}

// The length test must come first: for a text shorter than the tail the unsigned subtraction would
// wrap round and compare would throw.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Offset of one run on the rendered rig; checks it against the truth.
std::string runAndCheck(int version, MultiCamAutoCalib& calib) {
  const autocal_test::RenderedRig& rendered = renderedRig(version);
  initDefault(calib, version);
  // The shared rig is const, so the driver gets its own vector. The cv::Mat copies in it still
  // share their pixels with the rig.
  std::vector<cv::Mat> images = rendered.images;
  EXPECT_EQ(calib.addImage(images), 0);
  std::string offset;
  // A result of 100 marks an offset backed by a successful run; the tests below expect 0 when
  // there was none.
  EXPECT_EQ(calib.getOffset(offset, vlq::OFFSET_PANO), 100);
  SCOPED_TRACE(offset);
  EXPECT_EQ(tokenCount(offset), 56);
  EXPECT_TRUE(endsWith(offset, "_" + std::to_string(version)));
  const auto differences = halvo_test::compareOffsets(offset, rendered.rig.truth);
  EXPECT_EQ(differences.size(), 6u);
  // The loop follows the actual size, because the size check above it only records a failure and
  // lets the function go on.
  for (size_t i = 0; i < differences.size(); ++i) {
    SCOPED_TRACE(i);
    // The rotation differences are in radians and are converted here; each component may be off by
    // less than 0.2 degrees.
    for (int k = 0; k < 3; ++k) EXPECT_LT(std::abs(differences[i].rotation[k]) * 180 / CV_PI, 0.2);
    EXPECT_LT(std::abs(differences[i].centre.x), 2.0);
    EXPECT_LT(std::abs(differences[i].centre.y), 2.0);
    EXPECT_LT(std::abs(differences[i].radius), 2.0);
  }
  return offset;
}

// The parameter is the lens version, which selects the rendered rig as well as the driver's start
// ring.
class DriverRunTest : public ::testing::TestWithParam<int> {};

TEST_P(DriverRunTest, RecoversThePerturbedRigFromItsFisheyes) {
  const int version = GetParam();
  MultiCamAutoCalib calib;
  // A fixed seed makes the random draws repeatable, so the match counts and angles checked below
  // do not vary between runs.
  calib.setRandomSeed(5);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  runAndCheck(version, calib);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A run must keep standard output empty; its progress messages belong on standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(err.find("detect and match time: "), std::string::npos) << err;
  EXPECT_NE(err.find("runBundleAdjustment: "), std::string::npos) << err;
  EXPECT_EQ(err.find("not matched"), std::string::npos) << err;
  EXPECT_EQ(calib.calls(), 1);

  // Exactly 25 per pair at most two apart on the ring, none across it. Kept
  // matches look along one rig direction from both lenses: RANSAC's
  // threshold lets a few through up to 7.25 degrees apart.
  const autocal_test::TrueRig truth(renderedRig(version).rig.truth);
  const auto& matches = calib.matchLists();
  const auto& points = calib.matchedPoints();
  // Fatal, unlike most checks here, because the loops below index all six lists.
  ASSERT_EQ(matches.size(), 6u);
  int close = 0;
  double widest = 0;
  for (int i = 0; i < 6; ++i) {
    int kept[6] = {0, 0, 0, 0, 0, 0};
    for (const cv::DMatch& m : matches[i]) {
      // A negative imgIdx marks a match that was not kept, so it counts towards no pair.
      if (m.imgIdx < 0) continue;
      // Each kept match is stored under the lower lens of its pair. This also keeps the count
      // below complete, since only lenses j > i are looked at.
      ASSERT_GT(m.imgIdx, i);
      ++kept[m.imgIdx];
      // queryIdx selects a point of lens i and trainIdx a point of the other lens, so the two
      // indexes must not be exchanged.
      const double apart =
          truth.degreesApart(i, points[i][m.queryIdx], m.imgIdx, points[m.imgIdx][m.trainIdx]);
      close += apart < 0.5;
      widest = std::max(widest, apart);
    }
    for (int j = i + 1; j < 6; ++j) {
      SCOPED_TRACE(std::to_string(i) + "-" + std::to_string(j));
      // Lenses 0 and 5 are one apart on the ring and get 25; the facing pairs 0-3, 1-4 and 2-5 get
      // none.
      EXPECT_EQ(kept[j], autocal_test::ringDistance(i, j) <= 2 ? 25 : 0);
    }
  }
  // Twelve pairs with 25 matches each make 300, so at most 10 may lie half a degree or more apart.
  EXPECT_GE(close, 290);
  EXPECT_LT(widest, 7.3);
}

INSTANTIATE_TEST_SUITE_P(Versions, DriverRunTest, ::testing::Values(7, 6));

// Two separate drivers are used, so the equal strings depend on the seed and the input and not on
// state left over from an earlier run.
TEST(DriverSeedTest, OneSeedTwiceGivesOneString) {
  std::string first, second;
  {
    MultiCamAutoCalib calib;
    calib.setRandomSeed(77);
    first = runAndCheck(7, calib);
  }
  {
    MultiCamAutoCalib calib;
    calib.setRandomSeed(77);
    second = runAndCheck(7, calib);
  }
  EXPECT_EQ(first, second);
}

// Unseeded, the draws follow a hash of each run's matches, so any seed may
// come up: a few others recover the rig as well.
TEST(DriverSeedTest, OtherSeedsRecoverTheRigToo) {
  for (unsigned seed : {1765965600u, 1765965601u, 1765965602u}) {
    SCOPED_TRACE(seed);
    MultiCamAutoCalib calib;
    calib.setRandomSeed(seed);
    runAndCheck(7, calib);
  }
}

TEST(DriverFailureTest, BlankFramesFailAndLeaveTheStartRing) {
  MultiCamAutoCalib calib;
  calib.setRandomSeed(1);
  initDefault(calib, 7);
  // All six entries are headers on one zeroed buffer, which is enough since a black frame offers
  // no features.
  std::vector<cv::Mat> blank(6, cv::Mat::zeros(480, 640, CV_8UC3));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(calib.addImage(blank), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(err.find("image: 0 and image:1 is not matched."), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to detect feature or match feature."), std::string::npos) << err;
  // The run must stop before the adjustment, so that log line may not appear.
  EXPECT_EQ(err.find("runBundleAdjustment: "), std::string::npos) << err;
  std::string offset;
  EXPECT_EQ(calib.getOffset(offset, vlq::OFFSET_PANO), 0);
  // A failed run still writes a usable string: the nominal ring with the default circles,
  // unchanged from initParams.
  EXPECT_EQ(offset,
            halvo_test::nominalRing(7, 12, cv::Size(640, 480), autocal_test::kDefaultCx,
                                    autocal_test::kDefaultCy, autocal_test::kDefaultRadius));
  // A run that fails on its content still counts as a call, whereas a set that is refused at the
  // door does not.
  EXPECT_EQ(calib.calls(), 1);
}

TEST(DriverFailureTest, SetsThatAreNotSixImagesDoNotRun) {
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  struct Case {
    std::vector<cv::Mat> images;
    const char* log;
  };
  std::vector<Case> cases;
  cases.push_back({std::vector<cv::Mat>(5, frame), "calibration needs 6 images, got 5"});
  cases.push_back({std::vector<cv::Mat>(7, frame), "calibration needs 6 images, got 7"});
  cases.push_back({std::vector<cv::Mat>(), "calibration needs 6 images, got 0"});
  std::vector<cv::Mat> holed(6, frame);
  // Only this slot's header is replaced; the other five still refer to the shared frame.
  holed[3] = cv::Mat();
  cases.push_back({holed, "calibration image of lens 3 is empty"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.log);
    MultiCamAutoCalib calib;
    initDefault(calib, 7);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(calib.addImage(c.images), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.log), std::string::npos) << err;
    // The set is refused before any detection starts, so no timing line is logged and the call
    // count stays at 0.
    EXPECT_EQ(err.find("detect and match time"), std::string::npos) << err;
    EXPECT_EQ(calib.calls(), 0);
    std::string offset;
    EXPECT_EQ(calib.getOffset(offset, vlq::OFFSET_PANO), 0);
  }
}

TEST(DriverVersionTest, GetOffsetSettlesTheVersionFromThePoses) {
  struct Case {
    int version;
    bool failedRun;
    const char* tail;
    bool warns;
  };
  // Versions 6 and 7 are kept without a warning. Version 5 is neither, so it is settled from the
  // poses with a warning: 7 on the untouched start ring, 6 after the failed run on blank frames.
  for (const Case& c : {Case{6, false, "_6", false}, Case{7, false, "_7", false},
                        Case{5, false, "_7", true}, Case{5, true, "_6", true}}) {
    SCOPED_TRACE(std::to_string(c.version) + (c.failedRun ? " after a failed run" : ""));
    MultiCamAutoCalib calib;
    initDefault(calib, c.version);
    if (c.failedRun) {
      std::vector<cv::Mat> blank(6, cv::Mat::zeros(480, 640, CV_8UC3));
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(calib.addImage(blank), -1);
      ::testing::internal::GetCapturedStderr();
    }
    std::string offset;
    ::testing::internal::CaptureStderr();
    const int result = calib.getOffset(offset, vlq::OFFSET_PANO);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);  // no successful run yet
    EXPECT_TRUE(endsWith(offset, c.tail)) << offset;
    EXPECT_EQ(
        err.find("input camera version seams not correct. please check...") != std::string::npos,
        c.warns)
        << err;
    // The tail is an underscore and one digit, so "_6" gives 6. The settled version must also be
    // stored in every lens, not just written to the string.
    const int settled = c.tail[1] - '0';
    for (int i = 0; i < 6; ++i) EXPECT_EQ(calib.lens(i).version, settled);
  }
}

TEST(DriverInitTest, StartRingAndListsOfTheWrongLength) {
  MultiCamAutoCalib calib;
  initDefault(calib, 6);
  for (int i = 0; i < 6; ++i) {
    // In version 6 the start ring steps by -60 degrees per lens, so lens 3 stands at -180 degrees
    // (-3.1415928).
    EXPECT_FLOAT_EQ(calib.pose(i).axisAngle[0], -1.0471976f * i);
    EXPECT_EQ(calib.pose(i).axisAngle[1], 0.0f);
    EXPECT_EQ(calib.lens(i).cx, autocal_test::kDefaultCx);
    EXPECT_EQ(calib.lens(i).radius, autocal_test::kDefaultRadius);
    EXPECT_EQ(calib.lens(i).version, 6);
  }
  EXPECT_EQ(calib.frame(), cv::Size(640, 480));

  // Lists 0 to 2 are the float lists and 3 to 5 the int lists. Each in turn is made one too short
  // and one too long while the other five keep six entries.
  for (int list = 0; list < 6; ++list) {
    for (size_t size : {5u, 7u}) {
      SCOPED_TRACE(std::to_string(list) + ":" + std::to_string(size));
      std::vector<float> floats[3] = {std::vector<float>(6, 1.0f), std::vector<float>(6, 1.0f),
                                      std::vector<float>(6, 1.0f)};
      std::vector<int> ints[3] = {std::vector<int>(6, 640), std::vector<int>(6, 480),
                                  std::vector<int>(6, 12)};
      // The fill value matters only when growing to 7; shrinking to 5 just drops the last entry.
      if (list < 3)
        floats[list].resize(size, 1.0f);
      else
        ints[list - 3].resize(size, 12);
      MultiCamAutoCalib other;
      try {
        other.initParams(floats[0], floats[1], floats[2], ints[0], ints[1], ints[2],
                         static_cast<vlq::Lens::LENSVER>(7), vlq::PANO_MONO);
        // Reached only if initParams accepted the bad list, since a throw skips it.
        ADD_FAILURE() << "no exception";
      } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, -28);
        EXPECT_EQ(e.err, "initial vector size not equal to six!");
        EXPECT_EQ(e.func, "initParams");
      }
    }
  }
}

TEST(DriverInitTest, InitCamReadsTheDriversOwnString) {
  for (int version : {7, 6}) {
    SCOPED_TRACE(version);
    // A string with distinct circles and turned lenses: the rig's truth,
    // read and written back by one driver.
    const std::string truth = renderedRig(version).rig.truth;
    MultiCamAutoCalib writer;
    // The writer starts with lens type 10 and the reader with 3, so the 12 expected below can only
    // have come from the string.
    initDefault(writer, version, 10);
    writer.initCam(const_cast<std::string&>(truth));
    std::string written;
    writer.getOffset(written);

    MultiCamAutoCalib reader;
    initDefault(reader, version, 3);
    reader.initCam(written);
    std::string again;
    reader.getOffset(again);
    // Reading an offset is not a calibration run, so the count stays at 0.
    EXPECT_EQ(reader.calls(), 0);
    EXPECT_EQ(reader.frame(), cv::Size(640, 480));
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reader.lens(i).lensType, 12);
      EXPECT_EQ(reader.lens(i).version, version);
      EXPECT_NEAR(reader.lens(i).cx, writer.lens(i).cx, 1e-3);
      EXPECT_NEAR(reader.lens(i).cy, writer.lens(i).cy, 1e-3);
      EXPECT_NEAR(reader.lens(i).radius, writer.lens(i).radius, 1e-3);
    }
    // Compares the twice rewritten string with the original truth, so rounding in either pass
    // would add up here.
    for (const auto& d : halvo_test::compareOffsets(again, truth)) {
      EXPECT_LT(d.degrees(), 0.001);
    }
  }

  MultiCamAutoCalib calib;
  initDefault(calib, 7);
  std::string twoCircles = "2_300_320_240_0_0_0_300_960_240_0_0_0_1280_480_12_7";
  try {
    calib.initCam(twoCircles);
    ADD_FAILURE() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, -212);
    // OpenCV quotes a message that holds a line break: "> " before each line.
    EXPECT_EQ(e.err, "> Not supported offset.\n> ");
  }
  // The refused string must leave the lenses as initDefault set them.
  EXPECT_EQ(calib.lens(0).radius, autocal_test::kDefaultRadius);
}

TEST(DriverInitTest, UnusedInitialisersAndTheStandardOutputDump) {
  MultiCamAutoCalib calib;
  // This overload sets up lenses without any frame size: unit circles at the origin and a ring
  // that steps by +60 degrees, opposite to version 6.
  calib.initCam(10, 7, 0, false);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(calib.lens(i).lensType, 10);
    EXPECT_EQ(calib.lens(i).radius, 1.0f);
    EXPECT_EQ(calib.lens(i).cx, 0.0f);
    EXPECT_FLOAT_EQ(calib.pose(i).axisAngle[0], 1.0471976f * i);
  }
  // Lens 2 gets a 600 x 500 photo among 640 x 480 ones. The pixels are left unset, as only the
  // sizes are checked.
  std::vector<cv::Mat> images = {cv::Mat(480, 640, CV_8UC3), cv::Mat(480, 640, CV_8UC3),
                                 cv::Mat(500, 600, CV_8UC3), cv::Mat(480, 640, CV_8UC3),
                                 cv::Mat(480, 640, CV_8UC3), cv::Mat(480, 640, CV_8UC3)};
  calib.addCalibImages(images);
  EXPECT_EQ(calib.frame(), cv::Size(640, 480));
  EXPECT_EQ(calib.lens(0).cx, 320.0f);
  // The circle follows each photo's own size: the centre is at half its width and height, and for
  // 640 x 480 the radius is half the width, 320.
  EXPECT_EQ(calib.lens(0).radius, 320.0f);
  EXPECT_EQ(calib.lens(2).cx, 300.0f);
  EXPECT_EQ(calib.lens(2).cy, 250.0f);
  EXPECT_EQ(calib.calls(), 0);

  const float axisAngle[3] = {0.5f, 0.0f, 0.0f};
  tagExtrincParams<float> pose(axisAngle);
  ::testing::internal::CaptureStdout();
  LOGOUT_extrinc(pose);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0.5 0 0\n");
}

TEST(VlqRandTest, SeededSequencesRepeatAndStayInRange) {
  vlq::rand a(9), b(9);
  int above = 0;
  for (int k = 0; k < 1000; ++k) {
    // Each pass draws once from both generators, which keeps them in step for the comparison.
    const int x = a();
    EXPECT_EQ(x, b());
    EXPECT_GE(x, 0);
    // The limit is half of 2147483647, so an even spread puts about 500 of the 1000 draws above
    // it; 400 to 600 leaves ample room.
    above += x > 1073741823;
  }
  EXPECT_GT(above, 400);
  EXPECT_LT(above, 600);
  // Seeding again after 1000 draws must restart the sequence, exactly like a new generator with
  // that seed.
  a.seed(9);
  vlq::rand c(9);
  EXPECT_EQ(a(), c());
}

}  // namespace
