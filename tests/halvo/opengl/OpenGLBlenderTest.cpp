// The OpenGL back-end on the small rig: where each camera lands, stereo
// halves, odd widths, bad sets, ignored rotations, failures of init, several
// blenders and threads, and the panorama against the CPU seamless blender's.

#include <cmath>
#include <functional>
#include <iostream>
#include <thread>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "GlBlenderSupport.h"
#include "stitcher/CpuSeamlessBlender.h"
#include "support/TestSupport.h"

namespace {

using gl_test::CapturedLog;
using gl_test::colourOf;
using gl_test::flatCameras;
using gl_test::jobParam;
using gl_test::kHeight;
using gl_test::kWidth;
using gl_test::setOf;
using halvo_test::logTexts;

// Counts the lines that hold the needle, not its occurrences: the comparison adds 1 or 0 per line,
// so a line with the text twice still counts once. The tests use it to show that a message was
// logged exactly once.
int countContaining(const std::vector<std::string>& lines, const std::string& needle) {
  int count = 0;
  for (const auto& line : lines) count += line.find(needle) != std::string::npos;
  return count;
}

// Columns centre - half ... centre + half (wrapping) of rows [top, bottom) all
// hold `colour`.
::testing::AssertionResult bandHolds(const cv::Mat& pano, int centre, int half, int top,
                                     int bottom, cv::Vec3b colour) {
  // Stops at the first pixel that differs, so a failure names one position, in row order, and not
  // the whole band.
  for (int y = top; y < bottom; ++y) {
    for (int dx = -half; dx <= half; ++dx) {
      // Adding the width before the modulo keeps the column non-negative. Camera 3's band on a
      // 1024-wide panorama is centred on column 0, so with a half width of 60 the first column is
      // (0 - 60 + 1024) % 1024 = 964 and the check runs on across the seam to column 60.
      const int x = (centre + dx + pano.cols) % pano.cols;
      const cv::Vec3b got = pano.at<cv::Vec3b>(y, x);
      // The infinity norm is the largest difference of the three channels, so each channel may be
      // off by one level for rounding, but no more.
      if (cv::norm(got, colour, cv::NORM_INF) > 1) {
        return ::testing::AssertionFailure()
               << "(" << x << ", " << y << ") is " << got << ", expected " << colour;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(OpenGLBlender, EachFlatCameraFillsItsSector) {
  const cv::Mat pano = gl_test::blendOnce(jobParam(kWidth, kHeight, vlq::halvo::kPano),
                                          flatCameras(6));
  ASSERT_EQ(pano.size(), cv::Size(kWidth, kHeight));
  ASSERT_EQ(pano.type(), CV_8UC3);
  // The centres come out at columns 512, 682, 853, 0, 170 and 341 for cameras 0 to 5. With 60
  // columns checked on either side, 121 of a band's 170 or so are compared and the blended edges
  // are left out.
  for (int k = 0; k < 6; ++k) {
    // A 60-degree band is 170 columns; the grid widens its 4-degree ramps to
    // up to two 3.6-degree cells.
    EXPECT_TRUE(bandHolds(pano, gl_test::panoBandCentre(k, kWidth), 60, 0, kHeight, colourOf(k)))
        << "camera " << k;
  }
}

// The scene draws a ring of six: another rig would leave sectors black.
TEST(OpenGLBlender, RigsOfOtherThanSixLensesAreRefusedAtInit) {
  // One count below six and one above, so neither a "too few" nor a "too many" test alone would
  // satisfy both rounds.
  for (int lensCount : {4, 8}) {
    SCOPED_TRACE("lensCount " + std::to_string(lensCount));
    StitchParam param = jobParam(kWidth, kHeight, vlq::halvo::kPano, lensCount);
    // The offset describes as many lenses as the job claims. Without this the init could fail on
    // the mismatch between the two, and the refusal of the count itself would go untested.
    param.blend.offset.pano = halvo_test::ringOffset(lensCount, gl_test::kFisheye, gl_test::kFisheye, 195.0f, 12);
    CapturedLog log;
    OpenGLBlender blender(param, false);
    EXPECT_FALSE(blender.init());
    const auto errors = logTexts(log.stop(), "ERROR");
    EXPECT_EQ(countContaining(errors, "lensCount is " + std::to_string(lensCount) +
                                          "; this blender serves exactly 6"),
              1);
  }
}

TEST(OpenGLBlender, StereoPutsTheFirstEyeOnTopAndLogsItsOffset) {
  // The two eyes differ only in one lens parameter, 195 against 194. The picture stays in the same
  // sectors, but the strings differ, which lets the log show which offset went to which half.
  const std::string left = gl_test::rigOffset();
  const std::string right = halvo_test::ringOffset(6, gl_test::kFisheye, gl_test::kFisheye, 194.0f, 12);
  struct Case {
    vlq::halvo::StitchingMode mode;
    bool eyeOffsets;  // false: the job gives only the pano offset
  };
  // The third case leaves both eye offsets empty, so the stereo blender has to make do with the
  // pano offset and must still place both eyes' bands correctly.
  for (const Case& c : {Case{vlq::halvo::kStereoTopLeft, true}, Case{vlq::halvo::kStereoTopRight, true},
                        Case{vlq::halvo::kStereoTopLeft, false}}) {
    const bool leftOnTop = c.mode == vlq::halvo::kStereoTopLeft;
    SCOPED_TRACE(std::string(leftOnTop ? "left" : "right") + " on top" +
                 (c.eyeOffsets ? "" : ", pano offset only"));
    StitchParam param = jobParam(kWidth, kHeight, c.mode);
    if (c.eyeOffsets) {
      // With the pano offset gone, a good picture can only have come from the two eye offsets.
      param.blend.offset.pano.clear();
      param.blend.offset.stereoLeft = left;
      param.blend.offset.stereoRight = right;
    }
    CapturedLog log;
    const cv::Mat pano = gl_test::blendOnce(param, flatCameras(6));
    const auto info = logTexts(log.stop(), "INFO");
    ASSERT_EQ(pano.size(), cv::Size(kWidth, kHeight));
    if (c.eyeOffsets) {
      // The label and the offset are searched as one string without a space between them, as the
      // log line has them. Swapping the eyes would make both counts 0.
      EXPECT_EQ(countContaining(info, "topoffset" + (leftOnTop ? left : right)), 1);
      EXPECT_EQ(countContaining(info, "bottomoffset" + (leftOnTop ? right : left)), 1);
    }
    // Left-eye bands sit 30 degrees west of the panorama's, right-eye ones east.
    const int half = kHeight / 2;
    // Both centres are the panorama's moved by a twelfth of the width, 30 degrees. For camera 0 at
    // width 1024 the left eye is centred on column 7 * 1024 / 12 = 597 and the right eye on 5 *
    // 1024 / 12 = 426, either side of the panorama's 512.
    for (int k = 0; k < 6; ++k) {
      const int leftCentre = (7 * kWidth / 12 + k * kWidth / 6) % kWidth;
      const int rightCentre = (5 * kWidth / 12 + k * kWidth / 6) % kWidth;
      EXPECT_TRUE(bandHolds(pano, leftOnTop ? leftCentre : rightCentre, 60, 0, half, colourOf(k)))
          << "top, camera " << k;
      EXPECT_TRUE(bandHolds(pano, leftOnTop ? rightCentre : leftCentre, 60, half, kHeight, colourOf(k)))
          << "bottom, camera " << k;
    }
  }
}

// 1002 x 3 bytes is no multiple of 4: a padded read-back would shear the rows.
TEST(OpenGLBlender, OddWidthKeepsEveryRowAlike) {
  const cv::Mat pano = gl_test::blendOnce(jobParam(1002, 501), flatCameras(6));
  ASSERT_EQ(pano.size(), cv::Size(1002, 501));
  int differing = 0;
  // Flat cameras make vertical bands, so each row must equal row 0 exactly. A row is 3006 bytes, 2
  // more than a multiple of 4, so padding counted as pixels would move the colours a little
  // further on each row.
  for (int y = 1; y < pano.rows; ++y) differing += cv::norm(pano.row(y), pano.row(0), cv::NORM_INF) > 0;
  EXPECT_EQ(differing, 0);
  // Equal rows alone would also be true of a blank image, so one band is checked for its colour:
  // camera 1 is centred on column 501 + 167 = 668.
  EXPECT_TRUE(bandHolds(pano, gl_test::panoBandCentre(1, 1002), 70, 0, 501, colourOf(1)));
}

TEST(OpenGLBlender, ABadSetOrImageKeepsThePreviousTextures) {
  StitchParam param = jobParam();
  OpenGLBlender blender(param, false);
  ASSERT_TRUE(blender.init());
  blender.setOrigin(setOf(flatCameras(6)));
  // Wrong in both size and type on purpose: the first blend has to replace it with an image of the
  // output's size and three channels.
  cv::Mat first(3, 5, CV_8UC1);
  blender.blend(first);
  ASSERT_EQ(first.size(), cv::Size(kWidth, kHeight));
  ASSERT_EQ(first.type(), CV_8UC3);
  // A destination of the right kind is drawn into again, in place.
  const uchar* pixels = first.data;
  blender.blend(first);
  EXPECT_EQ(first.data, pixels);

  {
    // The capture starts after init, which logs an error line of its own even when it succeeds.
    // That is why the total number of errors can be compared here; tests that capture init search
    // for a message instead.
    CapturedLog log;
    // Five images instead of six, with the colours shifted by one. Had even one of them been taken
    // over, the next panorama would differ from the first.
    blender.setOrigin(setOf(flatCameras(5, 1)));
    EXPECT_EQ(logTexts(log.stop(), "ERROR").size(), 1u);
    cv::Mat again;
    blender.blend(again);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(cv::norm(again, first, cv::NORM_INF), 0.0);
  }
  {
    // Slot 2 of the wrong size, slot 4 empty: the other four take new colours.
    std::vector<cv::Mat> images = flatCameras(6, 1);
    // Rows come before columns in this constructor, so the image is 400 wide and 300 high. Its
    // near-black colour would stand out in sector 2 if it were drawn.
    images[2] = cv::Mat(300, 400, CV_8UC3, cv::Scalar(1, 1, 1));
    images[4] = cv::Mat();
    CapturedLog log;
    blender.setOrigin(setOf(images));
    const auto errors = logTexts(log.stop(), "ERROR");
    EXPECT_EQ(countContaining(errors, "camera 2"), 1);
    EXPECT_EQ(countContaining(errors, "camera 4"), 1);
    cv::Mat pano;
    blender.blend(pano);
    for (int k = 0; k < 6; ++k) {
      // Slots 2 and 4 still show the colour of the first set, the others that of the shifted one:
      // sector 1 turns to colour 2, sector 5 wraps round to colour 0.
      const cv::Vec3b expected = (k == 2 || k == 4) ? colourOf(k) : colourOf((k + 1) % 6);
      EXPECT_TRUE(bandHolds(pano, gl_test::panoBandCentre(k, kWidth), 60, 0, kHeight, expected))
          << "camera " << k;
    }
  }
}

TEST(OpenGLBlender, RotationsChangeNothingAndAreWarnedAboutOnce) {
  StitchParam param = jobParam();
  OpenGLBlender blender(param, false);
  ASSERT_TRUE(blender.init());
  const std::vector<cv::Mat>& images = gl_test::testFisheyes();
  blender.setOrigin(setOf(images));
  cv::Mat plain;
  blender.blend(plain);
  ASSERT_FALSE(plain.empty());

  CapturedLog log;
  // The identity goes in first, so the count of one at the end covers it together with the two
  // real rotations.
  cv::Mat identity = cv::Mat::eye(3, 3, CV_32F);
  blender.setRotation(identity);
  cv::Mat turned;
  cv::Rodrigues(cv::Vec3d(0.1, 0.4, 0.0), turned);
  // The rotation matrix comes out in double precision because the vector is; it is converted to
  // float to match the identity matrix above.
  turned.convertTo(turned, CV_32F);
  // The second round shows two things the first cannot: the warning is not repeated, and a
  // rotation set between two frames does not build up into the picture.
  for (int i = 0; i < 2; ++i) {
    blender.setRotation(turned);
    blender.setOrigin(setOf(images));
    cv::Mat pano;
    blender.blend(pano);
    EXPECT_EQ(cv::norm(pano, plain, cv::NORM_INF), 0.0);
  }
  const auto warnings = logTexts(log.stop(), "WARNING");
  EXPECT_EQ(countContaining(warnings, "neither levels nor stabilises"), 1);
}

TEST(OpenGLBlender, InitLogsTheBareGlErrorAndSucceeds) {
  StitchParam param = jobParam();
  OpenGLBlender blender(param, false);
  CapturedLog log;
  EXPECT_TRUE(blender.init());
  const auto errors = logTexts(log.stop(), "ERROR");
  // Exactly one error line accompanies an init that returns true. A caller must therefore judge
  // init by its return value and not by the presence of errors in the log.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "1280");
}

TEST(OpenGLBlender, InitFailsOnOffsetsItCannotDrawAndOnNoSource) {
  // Each case takes a job that would work and spoils one thing, then looks for a fragment of the
  // message that should name it.
  struct Case {
    std::string name;
    std::function<void(StitchParam&)> spoil;
    std::string error;
  };
  const std::string five = halvo_test::ringOffset(5, gl_test::kFisheye, gl_test::kFisheye, 195.0f, 12);
  const std::vector<Case> cases = {
      {"empty pano offset", [](StitchParam& p) { p.blend.offset.pano.clear(); }, "unusable pano offset: it is empty"},
      {"offset of five lenses", [&](StitchParam& p) { p.blend.offset.pano = five; },
       "unusable pano offset: it describes 5 lens(es), the job has 6"},
      {"offset that does not parse", [](StitchParam& p) { p.blend.offset.pano = "6_garbage"; }, "unusable pano offset"},
      {"stereo eye with a bad offset",
       [&](StitchParam& p) {
         // The pano offset stays valid and stereoLeft stays empty, which alone is accepted in
         // stereo. Only the right eye's five-lens offset can cause the failure.
         p.blend.mode = vlq::halvo::kStereoTopRight;
         p.blend.offset.stereoRight = five;
       },
       "unusable stereoRight offset"},
      {"no file group", [](StitchParam& p) { p.input.groups.clear(); }, "no source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StitchParam param = jobParam();
    c.spoil(param);
    OpenGLBlender blender(param, false);
    CapturedLog log;
    EXPECT_FALSE(blender.init());
    // Starts non-empty, so that finding it empty afterwards proves that blend cleared the
    // destination and did not merely leave it alone.
    cv::Mat pano(4, 4, CV_8UC3);
    blender.blend(pano);
    EXPECT_TRUE(pano.empty());
    const auto errors = logTexts(log.stop(), "ERROR");
    EXPECT_EQ(countContaining(errors, c.error), 1) << ::testing::PrintToString(errors);
  }
}

// A blender whose window cannot be made (0 x 0) fails alone: GLFW stays up
// for the blender beside it.
TEST(OpenGLBlender, AFailedWindowLeavesOtherBlendersWorking) {
  StitchParam param = jobParam();
  OpenGLBlender working(param, false);
  ASSERT_TRUE(working.init());
  // The working blender uploads and draws before the other one is made, so there is a finished
  // picture to compare with and textures that the failure could damage.
  working.setOrigin(setOf(flatCameras(6)));
  cv::Mat before;
  working.blend(before);
  ASSERT_FALSE(before.empty());
  {
    StitchParam empty = jobParam(0, 0);
    CapturedLog log;
    OpenGLBlender failing(empty, false);
    EXPECT_FALSE(failing.init());
    const auto errors = logTexts(log.stop(), "ERROR");
    EXPECT_EQ(countContaining(errors, "create window failed "), 1) << ::testing::PrintToString(errors);
  }
  cv::Mat after;
  // No new set is given here: the blender must draw from the textures it took before the other
  // blender failed. An identical picture shows that its context and its textures are both intact.
  working.blend(after);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(cv::norm(after, before, cv::NORM_INF), 0.0);
}

TEST(OpenGLBlender, BlendWithoutEveryCameraImageGivesNoPanorama) {
  StitchParam param = jobParam();
  OpenGLBlender blender(param, false);
  // Open over the whole test, so it also records the error that a successful init logs. The checks
  // at the end therefore count particular messages.
  CapturedLog log;
  cv::Mat pano(4, 4, CV_8UC3);
  blender.blend(pano);  // before init
  EXPECT_TRUE(pano.empty());
  ASSERT_TRUE(blender.init());
  std::vector<cv::Mat> images = flatCameras(6);
  // Camera 3 has never had an image, unlike the bad-set test, where an older texture fills in for
  // the missing one. Here there is nothing to fall back on, so no panorama may come out.
  images[3] = cv::Mat();
  blender.setOrigin(setOf(images));
  // The blend before init emptied the image, so it is filled again; otherwise the second check for
  // emptiness would pass without blend doing anything.
  pano = cv::Mat(4, 4, CV_8UC3);
  blender.blend(pano);
  EXPECT_TRUE(pano.empty());
  const auto errors = logTexts(log.stop(), "ERROR");
  EXPECT_EQ(countContaining(errors, "before a successful init"), 1);
  EXPECT_EQ(countContaining(errors, "camera 3 has not received an image"), 1);
}

TEST(OpenGLBlender, BlendersInTurnTogetherAndAcrossThreadsGiveOnePanorama) {
  const std::vector<cv::Mat>& images = gl_test::testFisheyes();
  const cv::Mat reference = gl_test::blendOnce(jobParam(), images);
  ASSERT_FALSE(reference.empty());
  // The first blender is destroyed when blendOnce returns, so this one starts after a complete
  // teardown and must still give the same pixels.
  const cv::Mat inTurn = gl_test::blendOnce(jobParam(), images);
  EXPECT_EQ(cv::norm(inTurn, reference, cv::NORM_INF), 0.0);

  StitchParam param = jobParam();
  OpenGLBlender first(param, false);
  OpenGLBlender second(param, false);
  ASSERT_TRUE(first.init());
  ASSERT_TRUE(second.init());
  // Both blenders are alive, and the one initialised last goes first. Alternating between them
  // fails if a call draws with the context or textures of whichever blender ran before it.
  for (OpenGLBlender* blender : {&second, &first, &second}) {
    blender->setOrigin(setOf(images));
    cv::Mat pano;
    blender->blend(pano);
    ASSERT_FALSE(pano.empty());
    EXPECT_EQ(cv::norm(pano, reference, cv::NORM_INF), 0.0);
  }

  // Made and initialised here, blended on another thread, as the sequence
  // stitcher does.
  OpenGLBlender moved(param, false);
  ASSERT_TRUE(moved.init());
  cv::Mat pano;
  std::thread worker([&] {
    moved.setOrigin(setOf(images));
    moved.blend(pano);
  });
  // The worker writes to the image through a reference, so it must be joined before the image is
  // read here.
  worker.join();
  ASSERT_FALSE(pano.empty());
  EXPECT_EQ(cv::norm(pano, reference, cv::NORM_INF), 0.0);
}

// Darkness-weighted centre of a grid line in a profile around `expected`.
double lineCentre(const std::vector<double>& profile, int from) {
  std::vector<double> sorted = profile;
  std::sort(sorted.begin(), sorted.end());
  // The median stands for the background, because a thin line darkens only a few of the samples.
  // For 100, 100, 60, 80, 100 starting at position 10 it is 100, the darkness is 0, 0, 40, 20, 0,
  // and the centre is (40 * 12 + 20 * 13) / 60 = 12.33.
  const double background = sorted[sorted.size() / 2];
  double sum = 0, weighted = 0;
  for (size_t i = 0; i < profile.size(); ++i) {
    const double dark = std::max(0.0, background - profile[i]);
    sum += dark;
    weighted += dark * static_cast<double>(from + static_cast<int>(i));
  }
  // A flat profile has nothing darker than its median, and -1 is returned in place of a division
  // by zero.
  return sum > 0 ? weighted / sum : -1;
}

// Mean grey of columns [x0, x1] over rows [y0, y1) (vertical line profile), or
// of rows over columns when `rows` is set.
std::vector<double> profile(const cv::Mat& grey, bool rows, int from, int to, int a0, int a1) {
  std::vector<double> out;
  for (int p = from; p <= to; ++p) {
    // Only columns wrap: the line at column 0 is sampled from -8 to 8, and -8 reads column 1016.
    // The caller keeps counting from -8, so the centre comes out near 0 and not in the middle of
    // the image. Rows are used as given and must lie inside the image.
    const cv::Mat strip = rows ? grey(cv::Range(p, p + 1), cv::Range(a0, a1))
                               : grey(cv::Range(a0, a1), cv::Range((p + grey.cols) % grey.cols, (p + grey.cols) % grey.cols + 1));
    out.push_back(cv::mean(strip)[0]);
  }
  return out;
}

TEST(OpenGLBlender, TestPanoramaLinesLandInPlaceAndMatchTheCpuSeamlessBlender) {
  const cv::Mat source = halvo_test::makeTestPanorama(cv::Size(kWidth, kHeight));
  const std::vector<cv::Mat>& images = gl_test::testFisheyes();
  const cv::Mat pano = gl_test::blendOnce(jobParam(), images);
  ASSERT_EQ(pano.size(), source.size());

  cv::Mat got, want;
  cv::cvtColor(pano, got, cv::COLOR_BGR2GRAY);
  cv::cvtColor(source, want, cv::COLOR_BGR2GRAY);
  // Within +-75 degrees of latitude: rows 21 ... 490.
  const int top = kHeight * 15 / 180;
  const int bottom = kHeight - top;
  const int window = 8;
  double worst = 0;
  // Vertical lines every 30 degrees, measured between the horizontal ones.
  for (int m = 0; m < 12; ++m) {
    const int x = m * kWidth / 12;
    for (int band = 0; band < 6; ++band) {
      // Six rows are left out next to each horizontal line so that it does not darken the profile.
      // Band 0 runs from row 42, where the latitude limit wins over 6, to 79; band 1 from 91 to
      // 164.
      const int y0 = std::max(top, band * kHeight / 6 + 6);
      const int y1 = std::min(bottom, (band + 1) * kHeight / 6 - 6);
      const double a = lineCentre(profile(got, false, x - window, x + window, y0, y1), x - window);
      // The source is measured in the same way and over the same pixels as the result, so any bias
      // of the measurement is in both numbers and cancels in the difference.
      const double b = lineCentre(profile(want, false, x - window, x + window, y0, y1), x - window);
      worst = std::max(worst, std::abs(a - b));
      EXPECT_LE(std::abs(a - b), 1.5) << "line at column " << x << ", rows " << y0 << "-" << y1;
    }
  }
  // Horizontal lines at latitudes 60, 30, 0, -30, -60, between the vertical ones.
  for (int m = 1; m < 6; ++m) {
    // Rows 85, 170, 256, 341 and 426. The window of 8 rows on either side stays inside the image
    // for all of them, which matters because rows do not wrap.
    const int y = m * kHeight / 6;
    for (int band = 0; band < 12; ++band) {
      const int x0 = band * kWidth / 12 + 6;
      const int x1 = (band + 1) * kWidth / 12 - 6;
      const double a = lineCentre(profile(got, true, y - window, y + window, x0, x1), y - window);
      const double b = lineCentre(profile(want, true, y - window, y + window, x0, x1), y - window);
      worst = std::max(worst, std::abs(a - b));
      EXPECT_LE(std::abs(a - b), 1.5) << "line at row " << y << ", columns " << x0 << "-" << x1;
    }
  }
  std::cout << "worst grid-line offset " << worst << " px" << std::endl;

  StitchParam param = jobParam();
  // Flow is switched on only for the CPU blender's copy of the job; the OpenGL panorama above was
  // made with it off.
  param.blend.useOpticalFlow = true;
  param.blend.samplingLevel = 0;
  CpuSeamlessBlender cpu(param, false);
  ASSERT_TRUE(cpu.init());
  cpu.setOrigin(setOf(images));
  cv::Mat reference;
  cpu.blend(reference);
  ASSERT_EQ(reference.size(), pano.size());
  // The comparison covers rows 42 to 469 over the full width, the same latitudes as the vertical
  // lines, and leaves out both poles.
  const cv::Rect band(0, top, kWidth, bottom - top);
  cv::Mat difference;
  cv::absdiff(pano(band), reference(band), difference);
  const cv::Scalar mean = cv::mean(difference);
  // A Scalar has four entries, but the images have three channels, so only the first three are
  // averaged.
  const double meanLevel = (mean[0] + mean[1] + mean[2]) / 3;
  std::cout << "mean |OpenGL - CPU seamless| " << meanLevel << " levels" << std::endl;
  EXPECT_LE(meanLevel, 3.0);
}

}  // namespace
