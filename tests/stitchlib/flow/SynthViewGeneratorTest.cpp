/*
 * Checks the generator that computes the flow in both directions for a pair of strips and renders
 * views from the result. prepare() comes first: it copies the images and computes both flows,
 * which the getters then return and generateSynthView and combineLazySynthViews use. Many
 * expectations are built by a second route, either directFlow or the SynthViewUtil functions, and
 * compared value for value. These tests therefore pin the wiring (which image, flow, hint and
 * fraction goes where) more than the quality of the flow.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "FlowTestImages.h"
#include "opticalFlow/optical_flow/OpticalFlowInterface.h"
#include "opticalFlow/optical_flow/SynthViewGeneratorAsymmetricFlow.h"
#include "opticalFlow/optical_flow/SynthViewUtil.h"

using vlq::optical_flow::LazySynthViewBuffer;
using vlq::optical_flow::makeOpticalFlowByName;
using vlq::optical_flow::OpticalFlowInterface;
using vlq::optical_flow::SynthViewGeneratorAsymmetricFlow;
using Hint = OpticalFlowInterface::DirectionHint;

namespace {

const char* const kBlenderFlow = "pixel_search_20";

cv::Mat directFlow(const cv::Mat& I0, const cv::Mat& I1, Hint hint,
                   const cv::Mat& previousFlow = cv::Mat(), const cv::Mat& previousI0 = cv::Mat(),
                   const cv::Mat& previousI1 = cv::Mat()) {
  std::unique_ptr<OpticalFlowInterface> algorithm(makeOpticalFlowByName(kBlenderFlow));
  cv::Mat flow;
  algorithm->computeOpticalFlow(I0, I1, previousFlow, previousI0, previousI1, flow, hint);
  return flow;
}

// cv::norm throws when sizes or types differ, so these are compared first and && stops there. A
// largest difference of 0 means equal values.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Identity warp positions with one flow fraction everywhere.
LazySynthViewBuffer::WarpTable identityWarp(int width, int height, float t) {
  // Indexed by column, then row, unlike cv::Mat::at. The third part of the point holds the flow
  // fraction.
  LazySynthViewBuffer::WarpTable warp(width, std::vector<cv::Point3f>(height));
  for (int x = 0; x < width; ++x)
    for (int y = 0; y < height; ++y) warp[x][y] = cv::Point3f(float(x), float(y), t);
  return warp;
}

// Lets a test look at the generator's own copies.
class InspectableGenerator : public SynthViewGeneratorAsymmetricFlow {
 public:
  using SynthViewGeneratorAsymmetricFlow::SynthViewGeneratorAsymmetricFlow;
  cv::Mat& left() { return imageL; }
  cv::Mat& lToR() { return flowLtoR; }
  cv::Mat& rToL() { return flowRtoL; }
};

}  // namespace

// One seam at the "slow" strip size: the right strip is the left one moved
// right by 4 pixels.
TEST(SynthViewGeneratorAsymmetricFlow, GivesOppositeFlowsForASeam) {
  const auto pair = flow_test::shiftedPair(cv::Size(216, 1710), 4);
  SynthViewGeneratorAsymmetricFlow generator(kBlenderFlow);
  EXPECT_TRUE(generator.getFlowLtoR().empty());
  EXPECT_TRUE(generator.getFlowRtoL().empty());

  generator.prepare(pair.I0, pair.I1);
  const cv::Mat lToR = generator.getFlowLtoR();
  const cv::Mat rToL = generator.getFlowRtoL();
  ASSERT_EQ(lToR.size(), pair.I0.size());
  ASSERT_EQ(rToL.size(), pair.I0.size());
  const cv::Point2f forward = flow_test::interiorMedian(lToR);
  const cv::Point2f backward = flow_test::interiorMedian(rToL);
  EXPECT_NEAR(forward.x, 4.0, 0.5);
  EXPECT_NEAR(forward.y, 0.0, 0.5);
  EXPECT_NEAR(backward.x, -4.0, 0.5);
  EXPECT_NEAR(backward.y, 0.0, 0.5);

  // Left to right searches towards smaller x, right to left towards larger x.
  EXPECT_TRUE(identical(lToR, directFlow(pair.I0, pair.I1, Hint::LEFT)));
  // The reverse run swaps the images and takes the opposite hint. Equality down to the last value
  // shows that the generator adds nothing of its own.
  EXPECT_TRUE(identical(rToL, directFlow(pair.I1, pair.I0, Hint::RIGHT)));
}

TEST(SynthViewGeneratorAsymmetricFlow, StillAndVideoPrepare) {
  const auto pair = flow_test::shiftedPair(cv::Size(72, 240), 3);
  const auto previous = flow_test::shiftedPair(cv::Size(72, 240), 2, 99);

  SynthViewGeneratorAsymmetricFlow still(kBlenderFlow);
  still.prepare(pair.I0, pair.I1);
  SynthViewGeneratorAsymmetricFlow noPrior(kBlenderFlow);
  noPrior.prepare(pair.I0, pair.I1, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat());
  EXPECT_TRUE(identical(still.getFlowLtoR(), noPrior.getFlowLtoR()));
  EXPECT_TRUE(identical(still.getFlowRtoL(), noPrior.getFlowRtoL()));

  // Each direction gets its own previous flow, with the previous strips in its
  // own order.
  const cv::Mat previousLtoR(120, 36, CV_32FC2, cv::Scalar(1.5, 0.25));
  const cv::Mat previousRtoL(120, 36, CV_32FC2, cv::Scalar(-2.5, 0.5));
  SynthViewGeneratorAsymmetricFlow video(kBlenderFlow);
  video.prepare(pair.I0, pair.I1, previousLtoR, previousRtoL, previous.I0, previous.I1);
  EXPECT_TRUE(identical(video.getFlowLtoR(), directFlow(pair.I0, pair.I1, Hint::LEFT, previousLtoR,
                                                        previous.I0, previous.I1)));
  // For the reverse direction the previous strips are swapped as well: the prior measures motion
  // between a current image and its own predecessor, so previous.I1 must stand beside pair.I1.
  EXPECT_TRUE(identical(video.getFlowRtoL(), directFlow(pair.I1, pair.I0, Hint::RIGHT,
                                                        previousRtoL, previous.I1, previous.I0)));
  // Without this, the two checks above would also hold if the prior were ignored on both sides.
  EXPECT_FALSE(identical(video.getFlowLtoR(), still.getFlowLtoR()));

  // Only the direction with a previous flow uses the prior.
  SynthViewGeneratorAsymmetricFlow oneSided(kBlenderFlow);
  oneSided.prepare(pair.I0, pair.I1, previousLtoR, cv::Mat(), previous.I0, previous.I1);
  EXPECT_TRUE(identical(oneSided.getFlowLtoR(), video.getFlowLtoR()));
  EXPECT_TRUE(identical(oneSided.getFlowRtoL(), still.getFlowRtoL()));
}

TEST(SynthViewGeneratorAsymmetricFlow, EarlierFlowsAndInputsAreIndependentOfLaterCalls) {
  auto first = flow_test::shiftedPair(cv::Size(64, 128), 3);
  const auto second = flow_test::shiftedPair(cv::Size(64, 128), 1, 5);
  SynthViewGeneratorAsymmetricFlow generator(kBlenderFlow);
  generator.prepare(first.I0, first.I1);
  // A header on the generator's buffer, not a copy, whereas the clone keeps the values. If the
  // next prepare() wrote into the old buffer, the two would come apart.
  const cv::Mat earlier = generator.getFlowLtoR();
  const cv::Mat earlierValues = earlier.clone();

  // The generator copied the images: changing them afterwards changes nothing.
  first.I0.setTo(cv::Scalar::all(0));
  generator.prepare(second.I0, second.I1);
  EXPECT_TRUE(identical(earlier, earlierValues));
  EXPECT_FALSE(identical(generator.getFlowLtoR(), earlierValues));
}

TEST(SynthViewGeneratorAsymmetricFlow, UnknownAlgorithmThrowsBeforeAnyFlowIsTouched) {
  const auto pair = flow_test::shiftedPair(cv::Size(40, 40), 2);
  // The constructor takes the name as it is; the lookup, and so the throw, happens in prepare().
  InspectableGenerator generator("pixel_search_40");
  const cv::Mat formerFlow(40, 40, CV_32FC2, cv::Scalar(1, 2));
  generator.lToR() = formerFlow;
  generator.rToL() = formerFlow;
  try {
    generator.prepare(pair.I0, pair.I1);
    FAIL() << "no throw";
  } catch (const std::string& message) {
    EXPECT_EQ(message, "unrecognized flow algorithm name: pixel_search_40");
  }
  EXPECT_TRUE(identical(generator.left(), pair.I0));
  // By the time of the throw the images are already copied: equal pixels in another buffer. The
  // flows still point at the planted matrix, so after a failed prepare() the generator holds new
  // images beside old flows.
  EXPECT_NE(generator.left().data, pair.I0.data);
  EXPECT_EQ(generator.getFlowLtoR().data, formerFlow.data);
  EXPECT_EQ(generator.getFlowRtoL().data, formerFlow.data);
}

// A rejected input reaches the caller as an exception, not a crash of the
// worker thread.
TEST(SynthViewGeneratorAsymmetricFlow, RejectedStripsThrowToTheCaller) {
  const cv::Mat bgr(40, 40, CV_8UC3, cv::Scalar::all(100));
  SynthViewGeneratorAsymmetricFlow generator(kBlenderFlow);
  testing::internal::CaptureStdout();
  EXPECT_THROW(generator.prepare(bgr, bgr), std::invalid_argument);
  testing::internal::GetCapturedStdout();
}

TEST(SynthViewGeneratorLazyFlow, GenerateSynthViewWarpsEachSideByTheOtherFlow) {
  const auto pair = flow_test::shiftedPair(cv::Size(48, 64), 2);
  SynthViewGeneratorAsymmetricFlow generator(kBlenderFlow);
  generator.prepare(pair.I0, pair.I1);
  cv::Mat merged, fromL, fromR;
  generator.generateSynthView(0.25, merged, fromL, fromR);
  namespace util = vlq::optical_flow::SynthViewUtil;
  // The remap asks, for an output pixel, where to read in the source. The right-to-left flow
  // starts at a position in the right image and points to its match in the left one, so it is the
  // flow that says where to read the left image. The left side gets t = 0.25 and the right side 1
  // - 0.25 = 0.75.
  EXPECT_TRUE(identical(fromL, util::generateSynthViewSimpleCvRemap(pair.I0, generator.getFlowRtoL(), 0.25)));
  EXPECT_TRUE(identical(fromR, util::generateSynthViewSimpleCvRemap(pair.I1, generator.getFlowLtoR(), 0.75)));
  EXPECT_TRUE(identical(merged, util::combineSynthViews(fromL, 0, fromR, 0, cv::Mat(), cv::Mat())));
}

// Identity warps make the wiring visible: with t = 0 the left image comes
// through untouched and the right one (t inverted to 1) is fully transparent;
// with t = 1 the other way round.
TEST(SynthViewGeneratorLazyFlow, CombineLazySynthViewsRendersBothWarps) {
  const auto pair = flow_test::shiftedPair(cv::Size(40, 60), 2);
  SynthViewGeneratorAsymmetricFlow generator(kBlenderFlow);
  generator.prepare(pair.I0, pair.I1);

  LazySynthViewBuffer buffer;
  buffer.width = 40;
  buffer.height = 60;
  buffer.firstWarp = identityWarp(40, 60, 0.0f);
  buffer.secondWarp = identityWarp(40, 60, 1.0f);
  // A fraction of 0 moves nothing and leaves alpha whole; the other side, at 1, gets alpha 0 and
  // drops out of the blend. So each warp returns one input strip exactly.
  const auto views = generator.combineLazySynthViews(buffer, 0, 0);
  EXPECT_TRUE(identical(views.first, pair.I0));
  EXPECT_TRUE(identical(views.second, pair.I1));
}

TEST(SynthViewGeneratorLazyFlow, RenderLazySynthViewMovesAFractionOfTheFlow) {
  const int width = 30, height = 20;
  // The colour tells the place: the first channel grows by 5 per column, the second by 7 per row.
  // The largest values, 5 * 29 = 145 and 7 * 19 = 133, fit in a byte.
  cv::Mat source(height, width, CV_8UC4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) source.at<cv::Vec4b>(y, x) = cv::Vec4b(uchar(5 * x), uchar(7 * y), 9, 255);
  const cv::Mat flow(height, width, CV_32FC2, cv::Scalar(4, 0));

  SynthViewGeneratorAsymmetricFlow generator(kBlenderFlow);
  for (const bool invert : {false, true}) {
    SCOPED_TRACE(invert);
    // t = 0.25 directly, or 1 - 0.75 inverted.
    const auto rendered = generator.renderLazySynthView(
        width, height, identityWarp(width, height, invert ? 0.75f : 0.25f), source, flow, invert);
    const cv::Mat& view = rendered.first;
    const cv::Mat& magnitude = rendered.second;
    ASSERT_EQ(view.type(), CV_8UC4);
    ASSERT_EQ(magnitude.type(), CV_32F);
    for (const cv::Point p : {cv::Point(5, 5), cv::Point(20, 10)}) {
      // A quarter of the flow of 4 is one pixel, so (5, 5) reads column 6, whose first channel is
      // 30. Alpha fades with the fraction: 255 * 0.75 = 191.25, stored as 191.
      EXPECT_EQ(view.at<cv::Vec4b>(p), cv::Vec4b(uchar(5 * (p.x + 1)), uchar(7 * p.y), 9, 191)) << p;
      // The magnitude is the length of the whole flow, not of the quarter applied.
      EXPECT_FLOAT_EQ(magnitude.at<float>(p), 4.0f) << p;
    }
  }
}
