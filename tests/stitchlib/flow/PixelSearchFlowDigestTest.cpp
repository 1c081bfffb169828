// The flow's bytes, pinned: digests recorded from a build known to be right.
// Any change to how the search runs (its loops, inlining, vector forms) must
// leave every value as it was, on every path: the seed search in each hint's
// box, pixels at the borders, pixels the alpha gate leaves out, patches with
// no alpha weight at all, and the temporal prior.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FlowTestImages.h"
#include "ImageDigest.h"
#include "opticalFlow/optical_flow/OpticalFlowInterface.h"

namespace flow_digest_test {
namespace {

using Hint = vlq::optical_flow::OpticalFlowInterface::DirectionHint;

cv::Mat pinnedFlowOf(const std::string& name, const cv::Mat& I0, const cv::Mat& I1, Hint hint,
               const cv::Mat& previousFlow = cv::Mat(), const cv::Mat& previousI0 = cv::Mat(),
               const cv::Mat& previousI1 = cv::Mat()) {
  std::unique_ptr<vlq::optical_flow::OpticalFlowInterface> algorithm(
      vlq::optical_flow::makeOpticalFlowByName(name));
  cv::Mat flow;
  algorithm->computeOpticalFlow(I0, I1, previousFlow, previousI0, previousI1, flow, hint);
  return flow;
}

// Alpha that falls from opaque to clear across the strip (as at a lens's
// edge), with a clear hole and a band just under and over the gate.
void shadeAlpha(cv::Mat& bgra, bool across) {
  for (int y = 0; y < bgra.rows; ++y) {
    for (int x = 0; x < bgra.cols; ++x) {
      const int along = across ? x : y;
      const int length = across ? bgra.cols : bgra.rows;
      int alpha = 255 - 255 * along / length;
      if (y % 37 < 3) alpha = (x % 2) ? 229 : 231;
      if (std::abs(x - bgra.cols / 2) < 4 && std::abs(y - bgra.rows / 3) < 5) alpha = 0;
      bgra.at<cv::Vec4b>(y, x)[3] = cv::saturate_cast<uchar>(alpha);
    }
  }
}

struct Case {
  const char* name;
  const char* algorithm;
  cv::Size size;
  cv::Point shift;
  Hint hint;
  int alpha;       // 0 opaque, 1 shaded across I1, 2 shaded along I0, 3 flat and clear areas
  bool prior;      // a video frame: last frame's flow and images
  const char* digest;
};

TEST(PixelSearchFlowDigest, EveryPathKeepsItsBytes) {
  const std::vector<Case> cases = {
      {"fast strip, left", "pixel_search_20", {72, 570}, {4, 0}, Hint::LEFT, 0, false, "6173e0376178cd47"},
      {"fast strip, right", "pixel_search_20", {72, 570}, {-3, 1}, Hint::RIGHT, 0, false, "afe91685af6d413d"},
      {"wide strip, up", "pixel_search_20", {120, 90}, {1, -4}, Hint::UP, 0, false, "c7dd43257dc4d8da"},
      {"wide strip, down", "pixel_search_20", {120, 90}, {0, 3}, Hint::DOWN, 0, false, "e684ebb6550d8c6b"},
      {"shaded alpha, left", "pixel_search_20", {72, 570}, {4, 0}, Hint::LEFT, 1, false, "1366a5c85e9c5a54"},
      {"shaded alpha, up", "pixel_search_20", {121, 97}, {2, -2}, Hint::UP, 2, false, "8042d481dc01a769"},
      {"tiny, right", "pixel_search_20", {58, 61}, {2, 0}, Hint::RIGHT, 1, false, "cc9a88d6cf77d0d0"},
      {"no hint", "pixel_search_20", {72, 570}, {4, 0}, Hint::UNKNOWN, 0, false, "625b4c170769fc26"},
      {"plain variant", "pixel_search_low", {72, 570}, {4, 0}, Hint::LEFT, 2, false, "b73d028c332932f6"},
      {"flat and clear areas, right", "pixel_search_20", {72, 570}, {-3, 0}, Hint::RIGHT, 3, false, "d23c1e111e4ec8bc"},
      {"with prior", "pixel_search_20", {72, 570}, {4, 0}, Hint::LEFT, 1, true, "9c42be8a4393fe41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = flow_test::shiftedPair(c.size, c.shift.x, 11, c.shift.y);
    if (c.alpha == 1) shadeAlpha(pair.I1, true);
    if (c.alpha == 2) shadeAlpha(pair.I0, false);
    if (c.alpha == 3) {
      pair.I0(cv::Rect(0, 40, c.size.width, 200)).setTo(cv::Scalar(90, 120, 150, 255));
      pair.I1(cv::Rect(0, 40, c.size.width, 200)).setTo(cv::Scalar(90, 120, 150, 255));
      // Patches without any alpha weight: every candidate's error is infinite,
      // and the stay wins.
      flow_test::setAlpha(pair.I1, 255);
      cv::Mat clear = pair.I1(cv::Rect(0, 300, c.size.width, 120));
      cv::Mat none(clear.size(), CV_8U, cv::Scalar(0));
      cv::insertChannel(none, clear, 3);
    }
    cv::Mat flow;
    if (c.prior) {
      const auto last = flow_test::shiftedPair(c.size, c.shift.x - 1, 11, c.shift.y);
      const cv::Mat lastFlow = pinnedFlowOf(c.algorithm, last.I0, last.I1, c.hint);
      flow = pinnedFlowOf(c.algorithm, pair.I0, pair.I1, c.hint, lastFlow, last.I0, last.I1);
    } else {
      flow = pinnedFlowOf(c.algorithm, pair.I0, pair.I1, c.hint);
    }
    EXPECT_EQ(halvo_test::hexDigest(halvo_test::imageDigest(flow)), c.digest);
  }
}

}  // namespace
}  // namespace flow_digest_test
