// The calibration front end (AutoStitcherWrapper, FisheyeImageOrigin) and the
// job's calibration step, run in process on small images. What runs the
// auto-calibration itself (too slow under the sanitizers) is in the calibjob
// suite.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "RigFixture.h"
#include "TestProcess.h"
#include "calibration/autostitcherwrapper.h"
#include "model/SourceFileGroup.h"
#include "model/StitchParam.h"
#include "stitching.h"
#include "support/CalibrationSteps.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::logTexts;
using halvo_test::ScratchDir;
using namespace calibration_test;

// The set has room for six images but holds one, and all six lenses must still get a circle worked
// out from that first image's size.
TEST(CalibrationDefaultCircle, FromTheFirstImageSize) {
  struct Row {
    cv::Size size;
    float x, y, r;
  };
  // The centre is half the size. The 4:3 sizes take 0.48 of the width as radius (4000 gives 1920,
  // 640 gives 307.2), the 16:9 size takes half of it (3840 gives 1920). A square image yields
  // radius -1, meaning no circle, and an empty one yields all zeros.
  const std::vector<Row> rows = {
      {{4000, 3000}, 2000, 1500, 1920},  {{1920, 1440}, 960, 720, 921.6f},
      {{3840, 2160}, 1920, 1080, 1920},  {{3000, 3000}, 1500, 1500, -1},
      {{640, 480}, 320, 240, 307.2f},    {{0, 0}, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    AutoStitcherWrapper wrapper(kVersion7, 6);
    FisheyeImageOrigin origin(6, 12);
    cv::Mat image = row.size.area() ? cv::Mat(row.size, CV_8UC1) : cv::Mat();
    origin.addSource(image);
    const std::string log = captured([&] {
      wrapper.addOrigin(origin);
      wrapper.findDefaultCircle();
    });
    ASSERT_EQ(wrapper.circles().size(), 6u);
    for (const LensCircle& circle : wrapper.circles()) {
      EXPECT_FLOAT_EQ(circle.x, row.x);
      EXPECT_FLOAT_EQ(circle.y, row.y);
      EXPECT_FLOAT_EQ(circle.r, row.r);
    }
    const auto info = logTexts(log, "INFO");
    // One line for the added set and six more, as many as there are lenses. The "size:1" in the
    // first counts the images held, not the capacity of 6.
    ASSERT_EQ(info.size(), 7u) << log;
    EXPECT_EQ(info[0], "add origin;size:1");
    EXPECT_EQ(info[1].rfind("directly use default offset:", 0), 0u) << info[1];
  }
}

TEST(CalibrationImageSet, CapacityLookupsAndUnreadableFiles) {
  ScratchDir dir("calib-set");
  FisheyeImageOrigin origin(2, 12);
  std::string reason;
  // An unreadable file still counts as added: the call returns true, gives the reason and stores
  // an empty image, so later images keep the index of their lens.
  EXPECT_TRUE(origin.addSource(dir.file("missing.jpg"), &reason));
  EXPECT_FALSE(reason.empty());
  ASSERT_EQ(origin.size(), 1u);
  EXPECT_TRUE(origin.getSourceAt(0).empty());  // keeps lens 0's slot
  cv::Mat image(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_TRUE(origin.addSource(image));
  EXPECT_EQ(origin.getSourceAt(1).data, image.data);  // shared, not copied
  // Both slots are taken, the first by the unreadable file, so a third image is refused.
  EXPECT_FALSE(origin.addSource(image));
  // Cleared so that a reason left over from the first call cannot hide whether the refused call
  // tried to read the file.
  reason.clear();
  EXPECT_FALSE(origin.addSource(dir.file("missing.jpg"), &reason));
  EXPECT_TRUE(reason.empty());  // a full set does not read
  EXPECT_EQ(origin.size(), 2u);
  // The nearest indexes outside the valid range 0 to 1, one at each end.
  for (int index : {-1, 2}) {
    try {
      origin.getSourceAt(index);
      // Reached only when getSourceAt does not throw. What it throws is a plain C string, so a
      // handler for std::exception would not catch it.
      ADD_FAILURE() << index;
    } catch (const char* text) {
      EXPECT_STREQ(text, "index out of bounds");
    }
  }
  // A copy shares the pixels.
  FisheyeImageOrigin copy = origin;
  EXPECT_EQ(copy.getSourceAt(1).data, image.data);
}

TEST(CalibrationWrapper, NothingHappensWithoutAFittingSet) {
  AutoStitcherWrapper wrapper(kVersion7, 6);
  // Filled beforehand so that any write by the calls below would show.
  std::string out = "kept", left = "left", right = "right";
  const std::string log = captured([&] {
    wrapper.addOrigin(FisheyeImageOrigin(5, 12));  // wrong capacity: dropped silently
    EXPECT_FALSE(wrapper.findCircle());
    wrapper.findDefaultCircle();
    EXPECT_EQ(wrapper.getOffset(out, vlq::PANO_MONO, false), -1);
    wrapper.alignOffset(out, left, right);
  });
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(left, "left");
  EXPECT_EQ(right, "right");
  // Radius -1 marks a circle that was never set; findDefaultCircle leaves it so when there is no
  // set to take a size from.
  for (const LensCircle& circle : wrapper.circles()) EXPECT_EQ(circle.r, -1);
  // The list is compared whole, so it also shows that addOrigin, findDefaultCircle and alignOffset
  // logged no INFO line.
  EXPECT_EQ(logTexts(log, "INFO"),
            (std::vector<std::string>{"start to find circle", "start to get offset"}));

  // No lenses: nothing to search, nothing to wait for.
  AutoStitcherWrapper none(kVersion7, 0);
  captured([&] {
    none.addOrigin(FisheyeImageOrigin(0, 12));
    EXPECT_TRUE(none.findCircle());
  });
}

TEST(CalibrationWrapper, SearchRefusesIncompleteSetsBeforeAnyThread) {
  const cv::Mat grey(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
  // The number is the index of the lens left without an image. For 5 the set is one image short;
  // for 2 it holds six entries, one of them empty, so a check of the count alone would miss it.
  for (int missing : {5, 2}) {
    SCOPED_TRACE(missing);
    std::vector<cv::Mat> images(6, grey);
    if (missing == 5) images.pop_back();  // five images
    else images[2] = cv::Mat();           // lens 2 unreadable
    AutoStitcherWrapper wrapper(kVersion7, 6);
    const std::string log = captured([&] {
      wrapper.addOrigin(setOf(images));
      EXPECT_FALSE(wrapper.findCircle());
    });
    for (const LensCircle& circle : wrapper.circles()) EXPECT_EQ(circle.r, -1);
    const auto errors = logTexts(log, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << log;
    EXPECT_EQ(errors[0], missing == 5 ? "image set 0 holds 5 images for 6 lenses"
                                      : "image set 0 has no image for lens 2");
    EXPECT_EQ(log.find("circle:("), std::string::npos) << log;  // nothing searched
  }
}

TEST(CalibrationWrapper, SearchFindsTheRigCirclesAndFallsBackOnBlackFrames) {
  const halvo_test::Rig rig = halvo_test::makeRig(31);
  const std::vector<cv::Mat> images = halvo_test::renderRig(rig, halvo_test::rigScene());
  // Holds, for each lens, how far the rendered rig departs from the nominal one. Added to the
  // nominal circle this gives the expected one: a centre.x of 3 would mean x = 323, accepted from
  // 321 to 325.
  const auto truth = halvo_test::compareOffsets(rig.truth, rig.nominal);
  AutoStitcherWrapper wrapper(kVersion7, 6);
  captured([&] {
    wrapper.addOrigin(setOf(images));
    EXPECT_TRUE(wrapper.findCircle());
  });
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // The nominal circle is the default one: (320, 240, 307.2).
    EXPECT_NEAR(wrapper.circles()[i].x, 320 + truth[i].centre.x, 2.0);
    EXPECT_NEAR(wrapper.circles()[i].y, 240 + truth[i].centre.y, 2.0);
    EXPECT_NEAR(wrapper.circles()[i].r, 307.2 + truth[i].radius, 3.0);
  }

  // Nothing to find: radius 1.6 px, so every lens takes the default circle.
  AutoStitcherWrapper black(kVersion7, 6);
  const std::string log = captured([&] {
    black.addOrigin(setOf(std::vector<cv::Mat>(6, cv::Mat::zeros(480, 640, CV_8UC3))));
    // Falling back still counts as success, so the result alone does not tell a found circle from
    // a default one; the log lines counted below do.
    EXPECT_TRUE(black.findCircle());
  });
  for (const LensCircle& circle : black.circles()) {
    EXPECT_FLOAT_EQ(circle.x, 320);
    EXPECT_FLOAT_EQ(circle.r, 307.2f);
  }
  const auto info = logTexts(log, "INFO");
  EXPECT_EQ(std::count(info.begin(), info.end(), "use default offset:320;240;307.2"), 6) << log;
}

TEST(CalibrationStep, RefusalsLeaveTheCalibrationPendingWithOneCause) {
  ScratchDir dir("calib-step");
  const std::vector<std::string> photos = flatPhotos(dir, cv::Size(40, 30));
  const std::string square = dir.file("square.png");
  // Serves two rows: mixed with 40x30 photos it breaks the equal-size rule, and used for all six
  // lenses it passes that rule but has no default circle.
  cv::imwrite(square, cv::Mat(30, 30, CV_8UC3, cv::Scalar(9, 9, 9)));
  const std::string empty = dir.file("empty.mp4");
  // Creates a file of zero bytes, so the path exists but holds no frame to read.
  std::ofstream(empty).close();

  struct Row {
    const char* name;
    StitchParam param;
    std::string error;
  };
  std::vector<Row> rows;
  {
    auto files = photos;
    files[4] = dir.file("nowhere.jpg");
    rows.push_back({"unreadable", paramWith(InputParam::kImage, files),
                    "calibration: cannot read " + files[4] + ": "});
  }
  rows.push_back({"five files", paramWith(InputParam::kImage, {photos.begin(), photos.end() - 1}),
                  "calibration: the first file group holds 5 files, 6 needed"});
  {
    auto files = photos;
    files[3] = square;
    rows.push_back({"sizes differ", paramWith(InputParam::kImage, files),
                    "calibration: " + square + " is 30x30, lens 0 is 40x30"});
  }
  {
    // Six equal sizes get past the size comparison, so the refusal comes from the circle instead.
    auto files = std::vector<std::string>(6, square);
    rows.push_back({"no circle", paramWith(InputParam::kImage, files),
                    "calibration: no image circle for lens 0 (30x30)"});
  }
  {
    auto files = photos;
    // The photos in slots 0 to 2 must get through as video input, since the first error has to
    // name slot 3.
    files[3] = empty;
    rows.push_back({"empty video", paramWith(InputParam::kVideo, files),
                    "calibration: no frame at 500 ms in " + empty});
  }
  rows.push_back({"raw job of JPEG photos", paramWith(InputParam::kRaw, photos),
                  "calibration: cannot render raw photo " + photos[0] + ": not a TIFF"});
  {
    StitchParam none = paramWith(InputParam::kImage, photos);
    none.input.groups.clear();
    rows.push_back({"no group", none, "calibration: no file group"});
  }

  // Not const, because calibrate works on the row's own param, which is examined afterwards.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Saved before the run, to show that a refused calibration leaves the pano offset as it was.
    const std::string pano = row.param.blend.offset.pano;
    const CalibrationRun run = calibrate(row.param);
    EXPECT_TRUE(run.calibrationLeft);
    // The first of the step's own errors names the cause (a reader may
    // have logged its details before).
    std::vector<std::string> own;
    for (const auto& error : run.errors) {
      if (error.rfind("calibration", 0) == 0) own.push_back(error);
    }
    ASSERT_FALSE(own.empty()) << run.output;
    // Only the start is compared, since some messages go on with details, such as the reason after
    // "cannot read" and the path.
    EXPECT_EQ(own[0].rfind(row.error, 0), 0u) << run.output;
    // The start line must come first in the output, so even the refusals that need no photo, such
    // as a missing group, come after it.
    EXPECT_EQ(run.output.rfind("start calibration\n", 0), 0u) << run.output;
    EXPECT_EQ(run.output.find("got pano offset"), std::string::npos);
    EXPECT_EQ(row.param.blend.offset.pano, pano);
  }
}

}  // namespace
