// The circle finder: the most-frequent-value rule, the radius window of each
// lens type, the queues and their refusals, and the search itself on drawn
// discs and on fisheyes rendered from a known rig.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "CircleFinder/CircleFinder.h"
#include "CircleFinder/CircleFinderImpl.h"
#include "Offset.h"
#include "RigFixture.h"

namespace {

using vlq::CircleFinder;
using vlq::CircleFinderImpl;

// Runs body with stdout redirected and returns what was printed meanwhile. Calls must not nest,
// because gtest allows one stdout capture at a time. Expectations inside body still count towards
// the test, but the messages they print land in the returned text, and an ASSERT there leaves only
// the lambda, not the test.
std::string captureStdout(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}

// A bright disc on black, with a little texture inside as a lens would see.
cv::Mat disc(cv::Size size, cv::Point2f centre, float radius) {
  cv::Mat image(size, CV_8UC3, cv::Scalar(0, 0, 0));
  // cv::circle reads centre and radius as fixed-point numbers with this many fractional bits, so 4
  // gives steps of 1/16 pixel: a centre of x = 322 is passed as 5152.
  const int shift = 4;
  cv::circle(image, cv::Point(cvRound(centre.x * (1 << shift)), cvRound(centre.y * (1 << shift))),
             cvRound(radius * (1 << shift)), cv::Scalar(200, 180, 160), cv::FILLED, cv::LINE_AA,
             shift);
  // The spots stay clear of the rim: each centre is at most 0.5 radius off in x and in y, so about
  // 0.71 radius from the middle, and a spot adds 0.05. They give edges that the search must not
  // take for the circle.
  for (int k = 0; k < 40; ++k) {
    const cv::Point at(static_cast<int>(centre.x + radius * 0.5 * std::cos(k)),
                       static_cast<int>(centre.y + radius * 0.5 * std::sin(k * 1.3)));
    cv::circle(image, at, static_cast<int>(radius / 20), cv::Scalar(90, 120, 60), cv::FILLED);
  }
  return image;
}

// The rows pin the rule down: the highest count wins, as 8 does with three against two; equal
// counts go to the larger value, as in {9, 9, 4, 4}; three different values give the middle one,
// and two give the larger. Zero and negative values count like the rest, and an empty list gives
// 0.
TEST(CircleFinderBestValue, MostFrequentValueTable) {
  struct Row {
    std::vector<float> values;
    float best;
  };
  const std::vector<Row> rows = {
      {{}, 0},           {{5, 5, 0}, 5},        {{7, 3}, 7},         {{9, 6, 3}, 6},
      {{9, 9, 4, 4}, 9}, {{1920, 0, 0}, 0},     {{2, 0}, 2},         {{4}, 4},
      {{3, 8, 3, 8, 8}, 8}, {{0, 0, 0}, 0},     {{-1, 5, 5, -1, -1}, -1},
  };
  for (const Row& row : rows) {
    // The call sorts its argument in place, so each row is copied first.
    std::vector<float> values = row.values;
    EXPECT_EQ(CircleFinderImpl::findBestValue(values), row.best) << ::testing::PrintToString(row.values);
    // Ascending when read from the back means the list is left in descending order.
    EXPECT_TRUE(std::is_sorted(values.rbegin(), values.rend()));
  }
}

TEST(CircleFinderRadius, WindowPerLensType) {
  struct Row {
    int width, height, lensType;
    float low, high;
  };
  // The type 12 rows follow the width, 0.475 to 0.55 of it: 640 gives 304 to 352. The other rows
  // follow the height: 0.48 to 0.53 for types 11 and 13 (2160 gives 1036.8 to 1144.8), and 0.475
  // to 0.525 for types 10, 1 and 3 (3000 gives 1425 to 1575).
  const std::vector<Row> rows = {
      {4000, 3000, 12, 1900.0f, 2200.0f},
      {640, 480, 12, 304.0f, 352.0f},
      {3840, 2160, 13, 1036.8f, 1144.8f},
      {3840, 2160, 11, 1036.8f, 1144.8f},
      {4000, 3000, 10, 1425.0f, 1575.0f},
      {4000, 3000, 1, 1425.0f, 1575.0f},
      {4000, 3000, 3, 1425.0f, 1575.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lensType);
    CircleFinder finder;
    finder.setRadius(row.width, row.height, row.lensType, 7);
    EXPECT_FLOAT_EQ(finder.engine().minimumRadius(), row.low);
    EXPECT_FLOAT_EQ(finder.engine().maximumRadius(), row.high);
  }
}

TEST(CircleFinderHelpers, CircleThroughThreePointsAndOtsu) {
  int r = -5, cx = -5, cy = -5;
  // The circle through these points has its centre at (1, 1) and radius sqrt(2), about 1.41, which
  // comes back as the integer 1.
  EXPECT_TRUE(CircleFinderImpl::getCircle(0, 0, 2, 0, 0, 2, &r, &cx, &cy));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(cx, 1);
  EXPECT_EQ(cy, 1);
  // Collinear points have no circle: the call returns false and the radius keeps its earlier
  // value, unlike findCenter below, which overwrites its outputs with 0.
  r = cx = cy = -5;
  EXPECT_FALSE(CircleFinderImpl::getCircle(0, 0, 1, 1, 2, 2, &r, &cx, &cy));
  EXPECT_EQ(r, -5);

  // One value, or no masked pixel: 0. Two levels: between them.
  EXPECT_EQ(CircleFinderImpl::otsu(cv::Mat(20, 20, CV_8UC1, cv::Scalar(77)), cv::Mat()), 0);
  EXPECT_EQ(CircleFinderImpl::otsu(cv::Mat(20, 20, CV_8UC1, cv::Scalar(77)),
                                   cv::Mat::zeros(20, 20, CV_8UC1)),
            0);
  cv::Mat halves(20, 20, CV_8UC1, cv::Scalar(30));
  halves.colRange(10, 20).setTo(200);
  const int T = CircleFinderImpl::otsu(halves, cv::Mat());
  // Any threshold from 30 to 199 splits the two halves when pixels equal to it count as dark, so
  // the exact value is left open.
  EXPECT_GE(T, 30);
  EXPECT_LT(T, 200);

  // Collinear points cast no vote: the outputs become 0.
  float x = 9, y = 9, radius = 9;
  CircleFinderImpl::findCenter({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, &x, &y, &radius, 400,
                               300, 0, 1000);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(radius, 0);
  // Points of one circle elect it.
  std::vector<cv::Point2f> ring;
  for (int k = 0; k < 200; ++k) {
    // 200 steps of 0.0314 cover just under one full turn (the last angle is about 6.25), so the
    // points go round the whole circle without overlapping.
    ring.emplace_back(200 + 100 * std::cos(k * 0.0314f), 150 + 100 * std::sin(k * 0.0314f));
  }
  CircleFinderImpl::findCenter(ring, &x, &y, &radius, 400, 300, 90, 110);
  EXPECT_NEAR(x, 200, 1);
  EXPECT_NEAR(y, 150, 1);
  EXPECT_NEAR(radius, 100, 1);
}

TEST(CircleFinderSearch, LargeDiscFoundOnTheWorkImage) {
  // 4000 x 3000 works on 400 x 300 (s = 0.1): a result is good to ~10 px.
  CircleFinder finder;
  finder.addROI(0, 0, 1, 1);
  finder.setRadius(4000, 3000, 12, 7);
  // The disc touches the left and right borders but is cut off above and below, since its radius
  // of 2000 exceeds the half height of 1500. Only two side arcs of the rim are there to be found.
  // The radius lies inside the 1900 to 2200 window.
  finder.addImage(disc(cv::Size(4000, 3000), {2000, 1500}, 2000));
  std::vector<float> xs, ys, rs;
  int status = 0;
  const std::string log = captureStdout([&] { status = finder.getResult(xs, ys, rs); });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(xs.size(), 1u);
  EXPECT_NEAR(xs[0], 2000, 15);
  EXPECT_NEAR(ys[0], 1500, 15);
  EXPECT_NEAR(rs[0], 2000, 15);
  EXPECT_NE(log.find("circle:("), std::string::npos) << log;
  EXPECT_NE(log.find("best circle:("), std::string::npos) << log;
}

TEST(CircleFinderSearch, RenderedRigFisheyesWithinTwoPixels) {
  const halvo_test::Rig rig = halvo_test::makeRig(31);
  const std::vector<cv::Mat> images = halvo_test::renderRig(rig, halvo_test::rigScene());
  vlq::Offset truth;
  truth.setOffset(rig.truth);
  std::vector<float> cx, cy, radius;
  truth.getCircle(cx, cy, radius);
  // All six lenses at once, as the calibration runs them.
  std::vector<std::unique_ptr<CircleFinder>> finders;
  // Every image is queued before the first result is asked for, so the searches of different
  // finders can overlap.
  for (const cv::Mat& image : images) {
    finders.emplace_back(new CircleFinder);
    finders.back()->addROI(0, 0, 1, 1);
    finders.back()->setRadius(image.cols, image.rows, 12, 7);
    finders.back()->addImage(image);
  }
  captureStdout([&] {
    for (size_t i = 0; i < finders.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<float> xs, ys, rs;
      EXPECT_EQ(finders[i]->getResult(xs, ys, rs), 0);
      // Guards the indexing below; on failure it leaves the lambda, so the remaining lenses go
      // unchecked.
      ASSERT_EQ(xs.size(), 1u);
      EXPECT_LE(std::abs(xs[0] - cx[i]), 2.0f);
      EXPECT_LE(std::abs(ys[0] - cy[i]), 2.0f);
      EXPECT_LE(std::abs(rs[0] - radius[i]), 3.0f);
    }
  });
}

// Separates the two kinds of failure: a search that finds nothing still returns a positive radius,
// while a refused region returns all zeros.
TEST(CircleFinderSearch, NoCircleRegionOutsideAndSeveralRegions) {
  CircleFinderImpl engine;
  engine.addROI(0, 0, 1, 1);
  engine.addROI(0.5f, 0.5f, 1, 1);  // reaches beyond the image
  engine.addROI(0.25f, 0, 0.5f, 1);
  engine.setRadius(800, 600, 12, 7);
  const cv::Mat black = cv::Mat::zeros(600, 800, CV_8UC1);
  std::string log = captureStdout([&] {
    // Nothing to find: the region's corner, one work pixel as radius.
    const cv::Point3f none = engine.find(black, 0);
    // Radius 2 is one work pixel in image pixels: 800 wide is searched at 400, a factor of 2.
    // Region 2 is 400 x 600, so its longer side gives 600 / 400 = 1.5, and its corner is x = 0.25
    // * 800 = 200.
    EXPECT_EQ(none, cv::Point3f(0, 0, 2.0f));
    const cv::Point3f inner = engine.find(black, 2);
    EXPECT_EQ(inner, cv::Point3f(200, 0, 1.5f));
    EXPECT_EQ(engine.find(black, 1), cv::Point3f(0, 0, 0));
    // Only regions 0 to 2 exist, so an index past the end is refused like the region that leaves
    // the image.
    EXPECT_EQ(engine.find(black, 7), cv::Point3f(0, 0, 0));
  });
  EXPECT_NE(log.find("[ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("]error"), std::string::npos) << log;

  // Per region one value per image; a failed region reports (0, 0, 0).
  engine.addImage(disc(cv::Size(800, 600), {400, 300}, 384));
  std::vector<float> xs, ys, rs;
  int status = 0;
  captureStdout([&] { status = engine.getResult(xs, ys, rs); });
  // One bad region makes the whole status -1, yet the other regions' values are still filled in,
  // in the order the regions were added.
  EXPECT_EQ(status, -1);
  // Region 2 has an entry too, but its value is not checked: its corners are about 361 from the
  // disc's centre, inside the radius of 384, so no part of the rim falls in it.
  ASSERT_EQ(xs.size(), 3u);
  EXPECT_NEAR(xs[0], 400, 3);
  EXPECT_NEAR(rs[0], 384, 4);
  EXPECT_EQ(rs[1], 0);
}

TEST(CircleFinderQueues, ResultsWithoutRegionsImagesOrTwice) {
  // The lists start non-empty so that the check below proves getResult clears them.
  std::vector<float> xs{1}, ys{1}, rs{1};
  {
    CircleFinder finder;
    EXPECT_EQ(finder.getResult(xs, ys, rs), 0);
    EXPECT_TRUE(xs.empty() && ys.empty() && rs.empty());
  }
  CircleFinder finder;
  finder.addROI(0, 0, 1, 1);
  finder.setRadius(640, 480, 12, 7);
  // Four channels and 16 bits are not queued.
  finder.addImage(cv::Mat(480, 640, CV_8UC4, cv::Scalar(255, 255, 255, 255)));
  finder.addImage(cv::Mat(480, 640, CV_16UC1, cv::Scalar(1000)));
  finder.addImage(nullptr, 640, 480, 1);
  std::vector<unsigned char> bytes(640 * 480 * 3, 255);
  // The buffer is large enough for three channels, so it is the format code 4 that is refused; 1,
  // 2 and 3 are accepted further down.
  finder.addImage(bytes.data(), 640, 480, 4);
  captureStdout([&] {
    EXPECT_EQ(finder.getResult(xs, ys, rs), -1);
    EXPECT_EQ(xs, std::vector<float>{0});
    // An exact 0 matters: a search without a find reports one work pixel as radius, so 0 shows
    // that no image was searched.
    EXPECT_EQ(rs, std::vector<float>{0});
  });

  // Raw grey, RGB and BGR bytes of one disc: three equal values.
  const cv::Mat colour = disc(cv::Size(640, 480), {322, 238}, 308);
  cv::Mat grey, rgb;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(colour, rgb, cv::COLOR_BGR2RGB);
  // The raw form takes no row stride, so rows must be packed; freshly allocated Mats like these
  // are continuous.
  finder.addImage(grey.data, 640, 480, 1);
  finder.addImage(rgb.data, 640, 480, 2);
  finder.addImage(colour.data, 640, 480, 3);
  captureStdout([&] {
    EXPECT_EQ(finder.getResult(xs, ys, rs), 0);
    ASSERT_EQ(xs.size(), 1u);
    EXPECT_NEAR(xs[0], 322, 2);
    EXPECT_NEAR(ys[0], 238, 2);
    EXPECT_NEAR(rs[0], 308, 3);
    // The lists were consumed.
    EXPECT_EQ(finder.getResult(xs, ys, rs), -1);
    // One zero rather than an empty list: the region is still registered and only the images are
    // used up.
    EXPECT_EQ(xs, std::vector<float>{0});
  });
}

TEST(CircleFinderQueues, PathsAreReadByTheWorkers) {
  const std::string missing = std::string(HALVO_BINARY_DIR) + "/no-such-lens.png";
  CircleFinder finder;
  finder.addROI(0, 0, 1, 1);
  finder.setRadius(640, 480, 12, 7);
  std::vector<float> xs, ys, rs;
  // A worker reads the path as soon as it is queued: capture from before then.
  const std::string log = captureStdout([&] {
    finder.addImagePath(missing);
    // The log check relies on getResult not returning before the queued path has been handled,
    // since the capture ends right after it.
    EXPECT_EQ(finder.getResult(xs, ys, rs), -1);
  });
  EXPECT_NE(log.find("read " + missing + " error"), std::string::npos) << log;
}

TEST(CircleFinderQueues, ManyFindersAndImagesAtOnce) {
  // Three finders, two images each, added while the workers run.
  const cv::Mat image = disc(cv::Size(320, 240), {160, 120}, 154);
  std::vector<std::unique_ptr<CircleFinder>> finders;
  for (int i = 0; i < 3; ++i) {
    finders.emplace_back(new CircleFinder);
    finders.back()->addROI(0, 0, 1, 1);
    finders.back()->setRadius(320, 240, 12, 7);
  }
  captureStdout([&] {
    for (int k = 0; k < 2; ++k) {
      for (auto& finder : finders) finder->addImage(image);
    }
    std::vector<std::thread> readers;
    std::vector<float> radii(finders.size());
    for (size_t i = 0; i < finders.size(); ++i) {
      // Each reader takes its index by value and writes only its own slot of the presized radii,
      // so no lock is needed; the values are read after all the joins.
      readers.emplace_back([&, i] {
        std::vector<float> xs, ys, rs;
        finders[i]->getResult(xs, ys, rs);
        radii[i] = rs.empty() ? 0 : rs[0];
      });
    }
    for (auto& reader : readers) reader.join();
    for (float r : radii) EXPECT_NEAR(r, 154, 3);
  });
  // Destroying finders with queued work searches it first, then stops: a
  // path queued last is still read (and, missing, reported) before the
  // workers end.
  const std::string missing = std::string(HALVO_BINARY_DIR) + "/no-such-queued-lens.png";
  const std::string log = captureStdout([&] {
    finders[0]->addImage(image);
    finders[0]->addImagePath(missing);
    // Destruction must happen inside the capture, because the message for the missing path may be
    // printed only while the destructor drains the queue.
    finders.clear();
  });
  EXPECT_NE(log.find("read " + missing + " error"), std::string::npos) << log;
}

}  // namespace
