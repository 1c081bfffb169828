/*
 * Pins the per-pixel rules for merging two warped views and for the warp itself, on images small
 * enough to work out by hand. combineSynthViews picks one side or cross-fades by column, while
 * combineLazyViews weighs by alpha and by how far each view moved. generateSynthViewSimpleCvRemap
 * shifts pixels by a flow that is ramped over the width.
 */
#include <gtest/gtest.h>

#include <vector>

#include "opticalFlow/optical_flow/SynthViewUtil.h"

namespace util = vlq::optical_flow::SynthViewUtil;

namespace {

cv::Mat row(const std::vector<cv::Vec4b>& pixels) {
  cv::Mat image(1, int(pixels.size()), CV_8UC4);
  for (size_t i = 0; i < pixels.size(); ++i) image.at<cv::Vec4b>(0, int(i)) = pixels[i];
  return image;
}

}  // namespace

TEST(CombineSynthViews, RulesInOrder) {
  struct Case {
    const char* what;
    cv::Vec4b left, right, expected;
  };
  // Order decides where two rules could apply: in the third case the left is transparent and the
  // right black, and the left colour wins, so a black right is tested before a transparent left.
  // Alpha of 9 or 7 already counts as present, and the output alpha is then 255.
  const std::vector<Case> cases = {
      {"both transparent", {10, 20, 30, 0}, {40, 50, 60, 0}, {0, 0, 0, 0}},
      {"only left opaque", {10, 20, 30, 9}, {40, 50, 60, 0}, {10, 20, 30, 255}},
      {"black right beats transparent left", {10, 20, 30, 0}, {0, 0, 0, 255}, {10, 20, 30, 255}},
      {"transparent left", {10, 20, 30, 0}, {40, 50, 60, 7}, {40, 50, 60, 255}},
      {"black left", {0, 0, 0, 255}, {40, 50, 60, 255}, {40, 50, 60, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cv::Mat out = util::combineSynthViews(row({c.left}), 0, row({c.right}), 0, {}, {});
    EXPECT_EQ(out.at<cv::Vec4b>(0, 0), c.expected);
  }
}

// Eight columns: the left view holds to the first quarter, the right view from
// the third quarter.
TEST(CombineSynthViews, CrossFadeOverTheMiddleHalf) {
  const cv::Mat left(1, 8, CV_8UC4, cv::Scalar(200, 100, 11, 255));
  const cv::Mat right(1, 8, CV_8UC4, cv::Scalar(10, 100, 201, 255));
  const cv::Mat out = util::combineSynthViews(left, 0, right, 0, {}, {});
  // The left weight is 1 - (x - 2) / 4 between columns 2 and 6. At column 3, 0.75 * 200 + 0.25 *
  // 10 = 152.5 is cut to 152, and 58.5 to 58.
  const std::vector<cv::Vec4b> expected = {
      {200, 100, 11, 255}, {200, 100, 11, 255}, {200, 100, 11, 255},
      {152, 100, 58, 255},  // wL 0.75, truncated
      {105, 100, 106, 255}, {57, 100, 153, 255}, {10, 100, 201, 255}, {10, 100, 201, 255},
  };
  for (int x = 0; x < 8; ++x) EXPECT_EQ(out.at<cv::Vec4b>(0, x), expected[x]) << "column " << x;
}

// With t at most 0.5 the flow applied ramps from none at the left column to
// all at the right one; above 0.5 the ramp is reversed.
TEST(GenerateSynthViewSimpleCvRemap, FlowRampAcrossTheWidth) {
  cv::Mat image(3, 9, CV_8UC4);
  for (int x = 0; x < 9; ++x) image.col(x).setTo(cv::Scalar(20 * x, 1, 2, 255));
  struct Case {
    double t;
    float dx;
    std::vector<int> sourceColumn;  // at output columns 0, 4, 8
  };
  // Here t only picks the direction of the ramp, so 0.5 and 0.0 give equal results. At column 4,
  // halfway from 0 to 8, half of dx applies: 4 - 1 = 3, or 4 + 1 = 5.
  for (const Case& c : {Case{0.5, -2.0f, {0, 3, 6}}, Case{0.0, -2.0f, {0, 3, 6}},
                        Case{0.51, 2.0f, {2, 5, 8}}, Case{1.0, 2.0f, {2, 5, 8}}}) {
    SCOPED_TRACE(c.t);
    const cv::Mat flow(3, 9, CV_32FC2, cv::Scalar(c.dx, 0));
    const cv::Mat out = util::generateSynthViewSimpleCvRemap(image, flow, c.t);
    ASSERT_EQ(out.type(), CV_8UC4);
    const int columns[] = {0, 4, 8};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(out.at<cv::Vec4b>(1, columns[i]), image.at<cv::Vec4b>(1, c.sourceColumn[i]))
          << "column " << columns[i];
    }
  }
  // Positions outside the image are zero.
  const cv::Mat out = util::generateSynthViewSimpleCvRemap(image, cv::Mat(3, 9, CV_32FC2, cv::Scalar(5, 0)), 0.0);
  // The ramp is full at the last column, so the read goes to 8 + 5 = 13, and alpha is cleared
  // along with the colour.
  EXPECT_EQ(out.at<cv::Vec4b>(1, 8), cv::Vec4b(0, 0, 0, 0));
}

TEST(CombineLazyViews, AlphaThresholdAndWeighting) {
  const cv::Mat noMotion(1, 1, CV_32F, cv::Scalar(0));
  struct Case {
    const char* what;
    cv::Vec4b left, right, expected;
  };
  // 25 / 255 = 0.098 and 26 / 255 = 0.102 lie on either side of 0.1: below it the colour stays but
  // alpha becomes 0.
  const std::vector<Case> cases = {
      {"faint left alone", {10, 20, 30, 25}, {40, 50, 60, 0}, {10, 20, 30, 0}},
      {"left alone at 26", {10, 20, 30, 26}, {40, 50, 60, 0}, {10, 20, 30, 255}},
      {"right alone", {10, 20, 30, 0}, {40, 50, 60, 200}, {40, 50, 60, 255}},
      {"nothing", {10, 20, 30, 0}, {40, 50, 60, 0}, {0, 0, 0, 0}},
      {"same colour", {40, 50, 60, 100}, {40, 50, 60, 200}, {39, 49, 59, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cv::Mat out =
        util::combineLazyViews(row({c.left}), row({c.right}), noMotion, noMotion, 0, 0);
    const cv::Vec4b got = out.at<cv::Vec4b>(0, 0);
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(got[ch], c.expected[ch], 1) << "channel " << ch;
  }

  // Colours that disagree: the view that moved more (alpha-weighted) wins.
  const cv::Mat left = row({{255, 0, 0, 200}});
  const cv::Mat right = row({{0, 0, 255, 200}});
  const cv::Mat leftMoved(1, 1, CV_32F, cv::Scalar(0.5f));
  const cv::Vec4b winner =
      util::combineLazyViews(left, right, leftMoved, noMotion, 0, 0).at<cv::Vec4b>(0, 0);
  // Alpha is equal, so motion decides: 0.5 against 0. Bounds rather than exact values leave room
  // for a trace of the loser.
  EXPECT_GE(winner[0], 250);
  EXPECT_LE(winner[2], 5);
}
