// The OpenCL template blender against the CPU template blender on six
// fisheyes rendered from the generated scene: uniform lenses, masks, eye
// types, rotation, the stereo facade and refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "../blender/BlenderTestRig.h"
#include "FisheyeRenderer.h"
#include "Opencl/TemplateBlender/OpenclTemplateBlenderImpl.h"
#include "OpenclTestSupport.h"
#include "SyntheticScene.h"
#include "TemplateBlender/TemplateBlender.h"

namespace vlq {
namespace {

using test::down;
using test::meanError;
using test::psnr;
using test::up;

constexpr int kFish = 400;
// Less than half of kFish (200), so a centred image circle of this radius fits the square image
// with 5 px to spare.
constexpr float kRadius = 195.0f;
// The 2:1 shape of a full panorama: 1024 columns over 360 degrees, about 2.84 per degree.
// TemplateProbe::weights() cuts its bands with a literal 512, so kOutH can't change alone.
constexpr int kOutW = 1024, kOutH = 512;

// One entry per lens. The images are square, so the same list serves as widths and as heights.
std::vector<int> sizes() { return std::vector<int>(6, kFish); }

// Weighted mean column of a weight row.
double centroid(const cv::Mat& alpha, int row) {
  // Weights of 1 at column 10 and 3 at column 20 give 70 / 4 = 17.5. The row needs some weight, or
  // the division yields NaN. Columns aren't treated as a circle: weights on both sides of the seam
  // would average to somewhere in the middle.
  double sum = 0.0, weighted = 0.0;
  for (int j = 0; j < alpha.cols; ++j) {
    sum += alpha.at<float>(row, j);
    weighted += alpha.at<float>(row, j) * j;
  }
  return weighted / sum;
}

// Opens the blender's inherited stacks to the tests by downloading them. The stack of weights is
// read as six bands of 512 rows, one below the other in lens order.
class TemplateProbe : public OpenclTemplateBlenderImpl {
 public:
  // Lens 2, for example, is rows 1024 to 1535. The returned header shares the downloaded matrix
  // and keeps it alive by its reference count.
  cv::Mat weights(int lens) const { return down(alphaStack).rowRange(lens * 512, lens * 512 + 512); }
  cv::Mat maps() const { return down(mapStack); }
  std::vector<cv::Mat> weightBands() const {
    std::vector<cv::Mat> bands;
    // The clone gives each band memory of its own, so the full six-lens download behind weights()
    // can be freed.
    for (int i = 0; i < 6; ++i) bands.push_back(weights(i).clone());
    return bands;
  }
};

// The eye type is set before init, and the eye tests read the weights straight after it. EXPECT is
// used because a gtest ASSERT can't return from a function that yields a value.
std::unique_ptr<TemplateProbe> initialised(PANOTYPE pano) {
  auto probe = std::make_unique<TemplateProbe>();
  probe->setPanoType(pano);
  EXPECT_TRUE(probe->init(test::ringOffset(6, kFish, kRadius), sizes(), sizes(), kOutW, kOutH));
  return probe;
}

// Each test runs in its own process and an init on PoCL takes a second or
// two: everything is made on first use.
class OpenclTemplate : public ::testing::Test {
 protected:
  static const std::string& offset() {
    static const std::string s = test::ringOffset(6, kFish, kRadius);
    return s;
  }
  static const cv::Mat& scene() {
    static const cv::Mat m = halvo_test::makeSyntheticScene(kOutW, kOutH);
    return m;
  }
  static const std::vector<cv::Mat>& hostFisheyes() {
    static const std::vector<cv::Mat> v = halvo_test::renderFisheyes(scene(), offset());
    return v;
  }
  static const std::vector<cv::UMat>& fisheyes() {
    static const std::vector<cv::UMat> v = [] {
      std::vector<cv::UMat> u;
      for (const cv::Mat& m : hostFisheyes()) u.push_back(up(m));
      return u;
    }();
    return v;
  }
  // One blender is shared by all tests of a process, so a test that changes its masks, rotation or
  // output rectangle has to put them back.
  static TemplateProbe& mono() {
    static std::unique_ptr<TemplateProbe> b = initialised(PANO_MONO);
    return *b;
  }
  // The output starts empty on each call, so no pixels of an earlier blend can remain where the
  // weights are zero.
  static cv::Mat blendWith(OpenclTemplateBlenderImpl& blender) {
    cv::UMat out;
    EXPECT_TRUE(blender.blendImage(fisheyes(), out));
    return down(out);
  }
  // Blended once, with the state that mono() has at the first call. Later calls return that same
  // picture, whatever has been set on the blender since.
  static const cv::Mat& monoPanorama() {
    static const cv::Mat m = blendWith(mono());
    return m;
  }
};

// A lens image of one colour keeps that colour however it is remapped. Where a single lens has
// weight the panorama must therefore show its colour exactly, with no tolerance for interpolation.
TEST_F(OpenclTemplate, UniformLensesFillTheirCoresAndMasksKeepRectanglesOut) {
  auto probe = initialised(PANO_MONO);
  probe->setRotation(cv::Mat());  // map pixels land on output pixels
  std::vector<cv::Mat> weights = probe->weightBands();
  // Any two of these differ by 255 in at least one channel, so an exchange of two lenses can't go
  // unnoticed.
  const cv::Scalar colours[6] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                 {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
  std::vector<cv::UMat> uniform;
  for (const cv::Scalar& c : colours) uniform.push_back(up(cv::Mat(kFish, kFish, CV_8UC3, c)));
  cv::UMat out;
  ASSERT_TRUE(probe->blendImage(uniform, out));
  const cv::Mat pano = down(out);
  ASSERT_EQ(pano.size(), cv::Size(kOutW, kOutH));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    cv::Mat others = cv::Mat::zeros(kOutH, kOutW, CV_32F);
    for (int j = 0; j < 6; ++j)
      if (j != i) others += weights[j];
    // The core: only this lens weighs; the pole rows are copies.
    cv::Mat core = (weights[i] > 0) & (others == 0);
    core.row(0).setTo(0);
    core.row(kOutH - 1).setTo(0);
    // Guards against an empty core, on which the comparison below would pass without testing
    // anything. 20000 pixels are about 4 percent of the panorama.
    ASSERT_GT(cv::countNonZero(core), 20000);
    cv::Mat diff;
    cv::absdiff(pano, colours[i], diff);
    std::vector<cv::Mat> ch;
    cv::split(diff, ch);
    // The OR is nonzero where any channel is off, and the AND drops pixels outside the core.
    EXPECT_EQ(cv::countNonZero((ch[0] | ch[1] | ch[2]) & core), 0);
  }

  // Weights zero over a rectangle: black there on a fresh output, the old
  // content on a used one.
  const cv::Rect hole(300, 200, 120, 80);
  cv::Mat mask(kOutH, kOutW, CV_32F, cv::Scalar(1));
  mask(hole).setTo(0);
  // All six lenses get the same mask, so no neighbour can fill the hole.
  probe->setAlpha(std::vector<cv::Mat>(6, mask));
  cv::UMat fresh;
  ASSERT_TRUE(probe->blendImage(uniform, fresh));
  // countNonZero takes one channel only; reshape(1) turns the 120 three-channel columns into 360
  // plain ones.
  EXPECT_EQ(cv::countNonZero(down(fresh)(hole).reshape(1)), 0);
  cv::UMat used = up(cv::Mat(kOutH, kOutW, CV_8UC3, cv::Scalar(7, 8, 9)));
  ASSERT_TRUE(probe->blendImage(uniform, used));
  const cv::Mat kept(hole.size(), CV_8UC3, cv::Scalar(7, 8, 9));
  EXPECT_EQ(cv::norm(down(used)(hole), kept, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::countNonZero(down(used).reshape(1) != 7), 0);
}

TEST_F(OpenclTemplate, PanoramaMatchesTheCpuTemplateBlender) {
  TemplateBlender cpu(BLENDER_CPU, PANO_MONO);
  ASSERT_TRUE(cpu.init(offset(), sizes(), sizes(), kOutW, kOutH));
  cv::Mat reference;
  ASSERT_TRUE(cpu.blendImage(hostFisheyes(), reference));
  ASSERT_EQ(monoPanorama().size(), reference.size());
  ASSERT_EQ(monoPanorama().type(), CV_8UC3);
  // meanError leaves out latitudes beyond 80 degrees: of 512 rows it compares 29 to 482. Sizes and
  // types are asserted first because absdiff needs them equal.
  const double error = meanError(monoPanorama(), reference);
  RecordProperty("mean_error", std::to_string(error));
  EXPECT_LE(error, 2.0);
  // Host images in, a host panorama out: the same bytes.
  cv::Mat host;
  ASSERT_TRUE(mono().blendImage(hostFisheyes(), host));
  EXPECT_EQ(cv::norm(host, monoPanorama(), cv::NORM_INF), 0.0);
}

TEST_F(OpenclTemplate, MasksScaleFreelyAndTooManyAreRefused) {
  const std::vector<cv::Mat> original = mono().weightBands();
  std::vector<cv::Mat> doubled;
  for (const cv::Mat& w : original) doubled.push_back(w * 2.0);
  mono().setAlpha(doubled);
  // Doubling a float is exact, so the weights read back must match without tolerance.
  EXPECT_EQ(cv::norm(mono().weights(3), original[3] * 2.0, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(blendWith(mono()), monoPanorama(), cv::NORM_INF), 0.0);

  // Both refused sets are all zeros: had any of them been taken over, a lens would lose its weight
  // and the panorama would change.
  std::vector<cv::Mat> seven(7, cv::Mat::zeros(kOutH, kOutW, CV_32F));
  std::vector<cv::Mat> grey(1, cv::Mat::zeros(kOutH, kOutW, CV_8U));
  for (const auto* bad : {&seven, &grey}) {
    const std::string log = test::capturedLog([&] { mono().setAlpha(*bad); });
    EXPECT_NE(log.find("weights unchanged"), std::string::npos) << log;
    EXPECT_EQ(cv::norm(blendWith(mono()), monoPanorama(), cv::NORM_INF), 0.0);
  }
  // Later users of the shared blender need the weights that init made.
  mono().setAlpha(original);
}

TEST_F(OpenclTemplate, EyeTypesTurnTheWeightsButNotTheMaps) {
  // An eye is turned by 30 degrees, and 30 / 360 of 1024 columns is 85.33.
  const double shift = 30.0 * kOutW / 360.0;  // 85.3 columns
  auto left = initialised(PANO_LEFT_EYE), right = initialised(PANO_RIGHT_EYE);
  EXPECT_EQ(cv::norm(left->maps(), mono().maps(), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(right->maps(), mono().maps(), cv::NORM_INF), 0.0);
  // The equator and 45 degrees of latitude: a turn about the vertical axis moves every row by the
  // same number of columns.
  for (int row : {kOutH / 2, kOutH / 4}) {
    SCOPED_TRACE(row);
    const double centre = centroid(mono().weights(1), row);
    // The left eye's weights move to higher columns and the right eye's to lower ones, which pins
    // the sign as well as the amount.
    EXPECT_NEAR(centroid(left->weights(1), row) - centre, shift, 0.5);
    EXPECT_NEAR(centroid(right->weights(1), row) - centre, -shift, 0.5);
  }
}

TEST_F(OpenclTemplate, RotationHostCopiedDeviceFollowed) {
  // Takes (x, y, z) to (-y, x, z), a quarter turn about the third axis.
  const cv::Matx33f quarter(0, -1, 0, 1, 0, 0, 0, 0, 1);
  TemplateProbe& b = mono();
  cv::Mat host(cv::Matx33f::eye());
  b.setRotation(host);
  cv::Mat(quarter).copyTo(host);  // a host matrix was copied
  EXPECT_EQ(cv::norm(blendWith(b), monoPanorama(), cv::NORM_INF), 0.0);

  b.setRotation(cv::Mat(quarter));
  const cv::Mat turned = blendWith(b);
  cv::Mat shifted;
  // The last 256 columns move to the front, so column 0 of the turned panorama is compared with
  // column 768 of the unturned one.
  cv::hconcat(monoPanorama().colRange(kOutW - kOutW / 4, kOutW),
              monoPanorama().colRange(0, kOutW - kOutW / 4), shifted);
  EXPECT_GE(psnr(turned, shifted), 40.0);

  cv::UMat device = up(cv::Mat(cv::Matx33f::eye()));
  b.setRotation(device);
  // The target already has the right size and type, so copyTo writes into its existing buffer,
  // which is the one handed to the blender.
  up(cv::Mat(quarter)).copyTo(device);  // followed by the next blend
  EXPECT_EQ(cv::norm(blendWith(b), turned, cv::NORM_INF), 0.0);

  // A 2 x 3 matrix is no rotation. It also ends the quarter turn set before, as the next blend
  // must resemble the unturned panorama again.
  const std::string log = test::capturedLog([&] { b.setRotation(cv::Mat::ones(2, 3, CV_32F)); });
  EXPECT_NE(log.find("rotation switched off"), std::string::npos) << log;
  EXPECT_GE(psnr(blendWith(b), monoPanorama()), 40.0);
  b.setRotation(cv::Mat(cv::Matx33f::eye()));
}

TEST_F(OpenclTemplate, StereoFacadeStacksTheRightEyeOnTop) {
  TemplateBlender stereo(BLENDER_OPENCL, PANO_STEREO_RIGHT_TOP);
  ASSERT_TRUE(stereo.init(offset(), sizes(), sizes(), kOutW, kOutH));
  cv::UMat out;
  ASSERT_TRUE(stereo.blendImage(fisheyes(), out));
  const cv::Mat both = down(out);
  ASSERT_EQ(both.size(), cv::Size(kOutW, 2 * kOutH));
  const cv::Mat right = blendWith(*initialised(PANO_RIGHT_EYE));
  const cv::Mat left = blendWith(*initialised(PANO_LEFT_EYE));
  // If both eyes were alike, the two comparisons below would also pass with the halves exchanged.
  EXPECT_GT(cv::norm(left, right, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(both.rowRange(0, kOutH), right, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(both.rowRange(kOutH, 2 * kOutH), left, cv::NORM_INF), 0.0);
  // Each half has pole rows of its own: 0 equals 1, 511 equals 510, 512 equals 513 and 1023 equals
  // 1022.
  for (int r : {0, kOutH}) {
    EXPECT_EQ(cv::norm(both.row(r), both.row(r + 1), cv::NORM_INF), 0.0) << r;
    EXPECT_EQ(cv::norm(both.row(r + kOutH - 1), both.row(r + kOutH - 2), cv::NORM_INF), 0.0) << r;
  }
}

TEST_F(OpenclTemplate, RefusesWhatItCannotBlend) {
  const std::vector<cv::UMat> five(fisheyes().begin(), fisheyes().begin() + 5);
  std::vector<cv::UMat> wrongSize(fisheyes());
  // zeros takes rows first, so this is 200 rows by 400 columns, which the log gives as width by
  // height: 400x200.
  wrongSize[3] = cv::UMat::zeros(kFish / 2, kFish, CV_8UC3);
  const struct {
    const char* name;
    const std::vector<cv::UMat>* images;
    const char* error;
  } cases[] = {{"five images", &five, "5 images given for 6 lenses"},
               {"a smaller image", &wrongSize, "image of lens 3 is 400x200"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true, so the false checked below can only come from blendImage.
    bool blended = true;
    cv::UMat out;
    const std::string log = test::capturedLog([&] { blended = mono().blendImage(*c.images, out); });
    EXPECT_FALSE(blended);
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
  }

  // The lower half of an output too small to hold it.
  cv::UMat small = cv::UMat::zeros(kOutH, kOutW, CV_8UC3);
  // Rows 512 to 1023 are asked of an output that ends at row 511. The refusal has to come before
  // any pixel is written, as the zero count below checks.
  mono().setOutROI(cv::Rect(0, kOutH, kOutW, kOutH));
  std::string log =
      test::capturedLog([&] { EXPECT_FALSE(mono().blendImage(fisheyes(), small)); });
  mono().setOutROI(cv::Rect(0, 0, kOutW, kOutH));
  EXPECT_NE(log.find("with room for 512 rows from row 512"), std::string::npos) << log;
  EXPECT_EQ(cv::countNonZero(down(small).reshape(1)), 0);

  // A blender of its own, since mono() has already been through init.
  OpenclTemplateBlenderImpl fresh;
  cv::UMat out;
  log = test::capturedLog([&] { EXPECT_FALSE(fresh.blendImage(fisheyes(), out)); });
  EXPECT_NE(log.find("blend before a successful init"), std::string::npos) << log;
  log = test::capturedLog([&] {
    EXPECT_FALSE(fresh.init(test::ringOffset(4, kFish, kRadius), std::vector<int>(4, kFish),
                            std::vector<int>(4, kFish), kOutW, kOutH));
  });
  EXPECT_NE(log.find("holds 4 lenses"), std::string::npos) << log;
}

}  // namespace
}  // namespace vlq
