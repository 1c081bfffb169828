/*
 * Checks the pixel search flow both as whole runs through the factory and as single steps called
 * on a PixelSearchFlow object. Whole runs go through flowOf, which builds a new algorithm for the
 * call, so two compared runs share no state. Where the result is known only roughly, the tests
 * take a median over the interior; where two runs must agree, they ask for a difference of exactly
 * zero. The step tests pin the pyramid sizes, the seed search, its boxes and its patch error with
 * numbers worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "FlowTestImages.h"
#include "opticalFlow/optical_flow/OpticalFlowInterface.h"
#include "opticalFlow/optical_flow/PixelSearchFlow.h"

using vlq::optical_flow::makeOpticalFlowByName;
using vlq::optical_flow::OpticalFlowInterface;
using vlq::optical_flow::PixelSearchFlow;
using Hint = OpticalFlowInterface::DirectionHint;

namespace {

const cv::Size kStrip(216, 1710);

// The factory returns a bare pointer that the caller owns. An unknown name throws before there is
// anything to own.
std::unique_ptr<OpticalFlowInterface> make(const std::string& name) {
  return std::unique_ptr<OpticalFlowInterface>(makeOpticalFlowByName(name));
}

cv::Mat flowOf(const std::string& name, const cv::Mat& I0, const cv::Mat& I1, Hint hint,
               const cv::Mat& previousFlow = cv::Mat(), const cv::Mat& previousI0 = cv::Mat(),
               const cv::Mat& previousI1 = cv::Mat()) {
  cv::Mat flow;
  make(name)->computeOpticalFlow(I0, I1, previousFlow, previousI0, previousI1, flow, hint);
  return flow;
}

}  // namespace

TEST(MakeOpticalFlowByName, KnowsTheTwoNamesExactly) {
  using Plain = PixelSearchFlow<false, 0>;
  using Searching = PixelSearchFlow<false, 20>;
  // The template arguments make two unrelated types, so the cast tells the variants apart. The
  // owner returned by make() is a temporary, but it lives until the comparison is done.
  EXPECT_NE(dynamic_cast<Plain*>(make("pixel_search_low").get()), nullptr);
  EXPECT_NE(dynamic_cast<Searching*>(make("pixel_search_20").get()), nullptr);

  for (const std::string name : {"Pixel_Search_Low", "pixel_search_21", "", "pixel_search_20 "}) {
    try {
      // The exception is a std::string, not a std::exception, so a handler for the latter would
      // miss it.
      make(name);
      ADD_FAILURE() << "no throw for '" << name << "'";
    } catch (const std::string& message) {
      EXPECT_EQ(message, "unrecognized flow algorithm name: " + name);
    }
  }
}

// The strip of one seam and its shifted copy: both algorithms find the shift
// inside the strip, whatever the hint.
TEST(PixelSearchFlow, FindsTheShiftOfAStrip) {
  for (const cv::Point shift : {cv::Point(4, 0), cv::Point(3, -2)}) {
    const auto pair = flow_test::shiftedPair(kStrip, shift.x, 7, shift.y);
    struct Case {
      const char* name;
      Hint hint;
    };
    // The shifts have positive x, while the LEFT box holds only dx from -5 to 0. With that hint
    // the seeds cannot point the right way, so the steps after the seed search must still reach
    // the shift.
    for (const Case& c : {Case{"pixel_search_low", Hint::UNKNOWN},
                          Case{"pixel_search_20", Hint::LEFT}, Case{"pixel_search_20", Hint::RIGHT}}) {
      SCOPED_TRACE(std::string(c.name) + " hint " + std::to_string(c.hint) + " shift (" +
                   std::to_string(shift.x) + ", " + std::to_string(shift.y) + ")");
      const cv::Mat flow = flowOf(c.name, pair.I0, pair.I1, c.hint);
      ASSERT_EQ(flow.type(), CV_32FC2);
      ASSERT_EQ(flow.size(), kStrip);
      const cv::Point2f median = flow_test::interiorMedian(flow);
      EXPECT_NEAR(median.x, shift.x, 0.5);
      EXPECT_NEAR(median.y, shift.y, 0.5);
    }
  }
}

// Only pixels with alpha above 0.9 (230 and more) take part in the matching.
TEST(PixelSearchFlow, AlphaGateAt230) {
  for (const char* name : {"pixel_search_low", "pixel_search_20"}) {
    SCOPED_TRACE(name);
    auto pair = flow_test::shiftedPair(cv::Size(64, 240), 4);
    // 229 / 255 is 0.898 and 230 / 255 is 0.902: the last byte value that a gate at 0.9 leaves out
    // and the first that it lets in.
    flow_test::setAlpha(pair.I0, 229);
    flow_test::setAlpha(pair.I1, 229);
    const cv::Mat blocked = flowOf(name, pair.I0, pair.I1, Hint::RIGHT);
    EXPECT_EQ(cv::countNonZero(blocked.reshape(1)), 0);

    flow_test::setAlpha(pair.I0, 230);
    flow_test::setAlpha(pair.I1, 230);
    const cv::Mat passing = flowOf(name, pair.I0, pair.I1, Hint::RIGHT);
    EXPECT_GT(flow_test::interiorMedian(passing, 8).x, 1.0);
  }
}

TEST(PixelSearchFlow, SearchingVariantWithoutHintEqualsPlainVariant) {
  const auto pair = flow_test::shiftedPair(cv::Size(72, 570), 3);
  const cv::Mat plain = flowOf("pixel_search_low", pair.I0, pair.I1, Hint::UNKNOWN);
  const cv::Mat searching = flowOf("pixel_search_20", pair.I0, pair.I1, Hint::UNKNOWN);
  // Zero tolerance: without a hint the search must add no seeds, and from there both variants have
  // to arrive at the same values.
  EXPECT_EQ(flow_test::maxAbsDifference(plain, searching), 0.0);

  // The plain variant ignores any hint.
  const cv::Mat plainHinted = flowOf("pixel_search_low", pair.I0, pair.I1, Hint::LEFT);
  EXPECT_EQ(flow_test::maxAbsDifference(plain, plainHinted), 0.0);
}

TEST(PixelSearchFlow, UnknownHintIsLoggedOnceAndSeedsNothing) {
  const auto pair = flow_test::shiftedPair(cv::Size(72, 570), 3);
  const cv::Mat noHint = flowOf("pixel_search_20", pair.I0, pair.I1, Hint::UNKNOWN);

  testing::internal::CaptureStdout();
  const cv::Mat badHint = flowOf("pixel_search_20", pair.I0, pair.I1, static_cast<Hint>(7));
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_EQ(flow_test::maxAbsDifference(noHint, badHint), 0.0);
  const auto first = log.find("unexpected direction 7\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  // A second hit after the first would mean that the message is written per level or per pixel
  // rather than once per call.
  EXPECT_EQ(log.find("unexpected direction", first + 1), std::string::npos) << log;
}

TEST(PixelSearchFlow, PyramidLevelSizes) {
  const PixelSearchFlow<false, 0> flow;
  struct Case {
    cv::Size working;
    std::vector<cv::Size> levels;
  };
  // A level is 0.9 of the one before, rounded, and the levels stop before a side falls under 25.
  // From 28 comes 25.2, kept as 25; from 25 would come 22.5, which is dropped.
  const std::vector<Case> cases = {
      {{25, 25}, {{25, 25}}},
      {{24, 24}, {{24, 24}}},  // level 0 stays even below the minimum
      {{28, 28}, {{28, 28}, {25, 25}}},
  };
  for (const Case& c : cases) {
    const cv::Mat image(c.working, CV_32F, cv::Scalar(0.5));
    const auto pyramid = flow.buildPyramid(image);
    ASSERT_EQ(pyramid.size(), c.levels.size()) << c.working;
    for (size_t k = 0; k < pyramid.size(); ++k) EXPECT_EQ(pyramid[k].size(), c.levels[k]);
    EXPECT_EQ(pyramid[0].data, image.data) << "level 0 shares the image";
  }

  // The working size of a 216 x 1710 strip.
  const auto strip = flow.buildPyramid(cv::Mat(855, 108, CV_32F, cv::Scalar(0)));
  // Sizes are rounded level by level, not derived from level 0 in one step: at level 12 the height
  // is 242, where 855 * 0.9^12 = 241.48 would give 241. Level 13 is 27 wide, and 27 * 0.9 = 24.3
  // would fall below 25, hence 14 levels.
  ASSERT_EQ(strip.size(), 14u);
  EXPECT_EQ(strip[1].size(), cv::Size(97, 770));
  EXPECT_EQ(strip[2].size(), cv::Size(87, 693));
  EXPECT_EQ(strip[12].size(), cv::Size(30, 242));
  EXPECT_EQ(strip[13].size(), cv::Size(27, 218));
}

TEST(PixelSearchFlow, OutputHasTheInputSize) {
  // Odd sizes lose a pixel when halved, so merely doubling the result would give 216 x 170 for 217
  // x 171. 49 x 49 works at 24 x 24, under the pyramid's minimum side, and 4 x 4 at 2 x 2, the
  // smallest the contract accepts.
  for (const cv::Size size : {cv::Size(217, 171), cv::Size(49, 49), cv::Size(4, 4)}) {
    const auto pair = flow_test::shiftedPair(size, 2);
    const cv::Mat flow = flowOf("pixel_search_20", pair.I0, pair.I1, Hint::RIGHT);
    EXPECT_EQ(flow.size(), size);
    EXPECT_EQ(flow.type(), CV_32FC2);
  }
}

// The output is a new matrix: a copy of the caller's former flow keeps its data.
TEST(PixelSearchFlow, ReplacesTheOutputMatrix) {
  const auto pair = flow_test::shiftedPair(cv::Size(64, 64), 2);
  cv::Mat flow(64, 64, CV_32FC2, cv::Scalar(9, 9));
  // Shares its buffer with flow. A create() of equal size and type would keep that buffer, and the
  // values seen through this header would be overwritten. The header also keeps the old memory
  // alive, so its address cannot be given out again.
  const cv::Mat earlier = flow;
  make("pixel_search_low")
      ->computeOpticalFlow(pair.I0, pair.I1, cv::Mat(), cv::Mat(), cv::Mat(), flow, Hint::UNKNOWN);
  EXPECT_NE(flow.data, earlier.data);
  EXPECT_EQ(earlier.at<cv::Point2f>(10, 10), cv::Point2f(9, 9));
}

TEST(PixelSearchFlow, RejectsInputsOutsideItsContract) {
  const cv::Mat bgra(40, 40, CV_8UC4, cv::Scalar::all(128));
  const cv::Mat flow(40, 40, CV_32FC2, cv::Scalar::all(0));
  struct Case {
    const char* what;
    cv::Mat I0, I1, previousFlow, previousI0, previousI1;
  };
  // Some matrices leave their pixels unset, which is fine because the refusal rests on type and
  // size. Three rows halve to one, under the minimum of two. The last two cases need a non-empty
  // previous flow, since without one the previous images are not looked at.
  const std::vector<Case> cases = {
      {"BGR input", cv::Mat(40, 40, CV_8UC3), bgra, {}, {}, {}},
      {"empty I1", bgra, cv::Mat(), {}, {}, {}},
      {"sizes differ", bgra, cv::Mat(40, 39, CV_8UC4), {}, {}, {}},
      {"below 2x2 at half size", cv::Mat(3, 40, CV_8UC4), cv::Mat(3, 40, CV_8UC4), {}, {}, {}},
      {"previous flow not CV_32FC2", bgra, bgra, cv::Mat(40, 40, CV_32FC1), bgra, bgra},
      {"previous images missing", bgra, bgra, flow, cv::Mat(), bgra},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat out;
    testing::internal::CaptureStdout();
    EXPECT_THROW(make("pixel_search_20")
                     ->computeOpticalFlow(c.I0, c.I1, c.previousFlow, c.previousI0, c.previousI1,
                                          out, Hint::RIGHT),
                 std::invalid_argument);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_TRUE(out.empty());
  }
}

// With an empty previous flow the previous images are not read.
TEST(PixelSearchFlow, PreviousImagesUnusedWithoutPreviousFlow) {
  const auto pair = flow_test::shiftedPair(cv::Size(64, 64), 2);
  const cv::Mat withNothing = flowOf("pixel_search_20", pair.I0, pair.I1, Hint::RIGHT);
  const cv::Mat withImages = flowOf("pixel_search_20", pair.I0, pair.I1, Hint::RIGHT, cv::Mat(),
                                    pair.I1, pair.I0);
  EXPECT_EQ(flow_test::maxAbsDifference(withNothing, withImages), 0.0);
}

// Transparent images leave the refinement nothing to match, so a constant
// previous flow shows the prior's arithmetic exactly: each level ends with
// w * refined + (1 - w) * previous, w = clamp(10 * motion, 0.3, 1).
TEST(PixelSearchFlow, TemporalPriorBlendsByMotion) {
  const cv::Size size(120, 160);
  const cv::Size previousFlowSize(60, 100);
  const cv::Point2f previousValue(3.0f, -1.5f);
  const cv::Mat previousFlow(previousFlowSize, CV_32FC2,
                             cv::Scalar(previousValue.x, previousValue.y));

  const cv::Mat I0(size, CV_8UC4, cv::Scalar(100, 120, 140, 0));
  const cv::Mat I1(size, CV_8UC4, cv::Scalar(90, 60, 30, 0));

  struct Case {
    const char* what;
    cv::Scalar previousI0Colour;
    float w;
  };
  // Motion is the summed colour difference over 765, the most that three channels can give. No
  // difference gives 0, raised to 0.3; 10 per channel gives 30 / 765 and w = 0.392; against black
  // it is 360 / 765, and ten times that is capped at 1. Alpha is 0 throughout and does not stop
  // the colours from counting.
  const std::vector<Case> cases = {
      {"still scene keeps 70 %", cv::Scalar(100, 120, 140, 0), 0.3f},
      {"some motion", cv::Scalar(110, 130, 150, 0), float(10.0 * 30.0 / 765.0)},
      {"strong motion drops the prior", cv::Scalar(0, 0, 0, 0), 1.0f},
  };

  const PixelSearchFlow<false, 20> algorithm;
  const auto pyramid = algorithm.buildPyramid(cv::Mat(size.height / 2, size.width / 2, CV_32F));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Previous images of another size: they are resized first.
    const cv::Mat previousI0(cv::Size(50, 70), CV_8UC4, c.previousI0Colour);
    const cv::Mat previousI1(cv::Size(50, 70), CV_8UC4, cv::Scalar(90, 60, 30, 0));

    // The expected value, from the coarsest level down.
    const float toWorking = float(pyramid[0].rows) / float(previousFlowSize.height);
    cv::Point2f expected(0, 0);
    for (int k = int(pyramid.size()) - 1; k >= 0; --k) {
      const float levelRatio = float(pyramid[k].rows) / float(pyramid[0].rows);
      // Both parts of the vector scale by the ratio of heights, 80 / 100 = 0.8, though the widths
      // are equal at 60. At level 0 the previous value is therefore (2.4, -1.2).
      const cv::Point2f previous = previousValue * toWorking * levelRatio;
      expected = c.w * expected + (1.0f - c.w) * previous;
      // Going to the next finer level lengthens vectors by 1 / 0.9. The finest level has none
      // after it; its result is doubled below instead, from half size to full size.
      if (k > 0) expected *= 1.0f / 0.9f;
    }
    expected *= 2.0f;

    const cv::Mat flow = flowOf("pixel_search_20", I0, I1, Hint::LEFT, previousFlow, previousI0,
                                previousI1);
    ASSERT_EQ(flow.size(), size);
    for (const cv::Point pixel : {cv::Point(0, 0), cv::Point(60, 80), cv::Point(119, 159)}) {
      const cv::Point2f f = flow.at<cv::Point2f>(pixel);
      EXPECT_NEAR(f.x, expected.x, 1e-3) << pixel;
      EXPECT_NEAR(f.y, expected.y, 1e-3) << pixel;
    }
  }
}

// The initial search on its own: a texture moved 3 pixels left is found with
// the LEFT hint; the RIGHT hint cannot look there and stays within its box.
TEST(PixelSearchFlow, InitialSearchFollowsTheHint) {
  const PixelSearchFlow<false, 20> algorithm;
  const auto pair = flow_test::shiftedPair(cv::Size(40, 40), 3, 11);
  cv::Mat g0, g1;
  // The pair goes in swapped, so a pixel of g0 finds its match three columns to the left in g1 and
  // the seed is (-3, 0).
  cv::cvtColor(pair.I1, g0, cv::COLOR_BGRA2GRAY);  // I1 is I0 moved 3 left
  cv::cvtColor(pair.I0, g1, cv::COLOR_BGRA2GRAY);
  g0.convertTo(g0, CV_32F, 1 / 255.0);
  g1.convertTo(g1, CV_32F, 1 / 255.0);
  const cv::Mat alpha(g0.size(), CV_32F, cv::Scalar(1));

  cv::Mat left = cv::Mat::zeros(g0.size(), CV_32FC2);
  algorithm.adjustInitialFlow(g0, g1, alpha, alpha, left, Hint::LEFT);
  EXPECT_EQ(left.at<cv::Point2f>(20, 20), cv::Point2f(-3, 0));
  EXPECT_EQ(flow_test::interiorMedian(left, 5), cv::Point2f(-3, 0));

  cv::Mat right = cv::Mat::zeros(g0.size(), CV_32FC2);
  algorithm.adjustInitialFlow(g0, g1, alpha, alpha, right, Hint::RIGHT);
  for (int y = 0; y < right.rows; ++y) {
    for (int x = 0; x < right.cols; ++x) {
      const cv::Point2f f = right.at<cv::Point2f>(y, x);
      ASSERT_TRUE(f.x >= 0 && f.x <= 5 && f.y >= -1 && f.y <= 1) << f << " at " << x << "," << y;
    }
  }

  // Pixels at or below the alpha gate keep zero.
  const cv::Mat lowAlpha(g0.size(), CV_32F, cv::Scalar(229 / 255.0));
  cv::Mat gated = cv::Mat::zeros(g0.size(), CV_32FC2);
  // Only the first image's alpha is lowered, so that alone is enough to close the gate for a
  // pixel.
  algorithm.adjustInitialFlow(g0, g1, lowAlpha, alpha, gated, Hint::LEFT);
  EXPECT_EQ(cv::countNonZero(gated.reshape(1)), 0);
}

TEST(PixelSearchFlow, SearchBoxesAndPatchError) {
  const PixelSearchFlow<false, 20> algorithm;
  // cv::Rect leaves out its right and bottom edges: Rect(-5, -1, 6, 3) means dx from -5 to 0 and
  // dy from -1 to 1. Zero shift lies in all four boxes, which reach five pixels along the hint and
  // one to either side.
  EXPECT_EQ(algorithm.computeSearchBox(Hint::RIGHT), cv::Rect(0, -1, 6, 3));
  EXPECT_EQ(algorithm.computeSearchBox(Hint::DOWN), cv::Rect(-1, 0, 3, 6));
  EXPECT_EQ(algorithm.computeSearchBox(Hint::LEFT), cv::Rect(-5, -1, 6, 3));
  EXPECT_EQ(algorithm.computeSearchBox(Hint::UP), cv::Rect(-1, -5, 3, 6));

  // A one-pixel difference inside a corner patch (only 3 x 3 of it lies in I0),
  // three pixels apart: (3 / 5 + 1) * 0.5 / (9 * 0.5).
  cv::Mat g0(10, 10, CV_32F, cv::Scalar(0.2));
  cv::Mat g1(10, 10, CV_32F, cv::Scalar(0.2));
  g1.at<float>(0, 3) = 0.7f;
  const cv::Mat opaque(10, 10, CV_32F, cv::Scalar(1));
  const cv::Mat half(10, 10, CV_32F, cv::Scalar(0.5));
  // The pixel at column 3 of g1 lines up with (0, 0) of g0 and differs by 0.7 - 0.2 = 0.5. Alpha
  // enters through the divisor, 9 pixels of 1 * 0.5 each, and the shift of 3 raises the cost by 3
  // / 5, giving about 0.178.
  EXPECT_NEAR(algorithm.computePatchError(g0, opaque, 0, 0, g1, half, 3, 0),
              1.6f * 0.5f / 4.5f, 1e-6);
  // No alpha weight: an infinite error that any finite candidate beats.
  const cv::Mat transparent(10, 10, CV_32F, cv::Scalar(0));
  // isinf is false for NaN, which matters because ordering comparisons with NaN are false whatever
  // the other side is.
  EXPECT_TRUE(std::isinf(algorithm.computePatchError(g0, opaque, 5, 5, g1, transparent, 2, 0)));
}
