// The OpenCL seamless blender against the CPU seamless blender on six
// fisheyes rendered from the generated scene: what init builds, the
// panorama, frames, rotation, stereo and refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "../blender/BlenderTestRig.h"
#include "FisheyeRenderer.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclSeamlessBlenderImpl.h"
#include "OpenclTestSupport.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "SyntheticScene.h"

namespace vlq {
namespace {

using test::down;
using test::meanError;
using test::psnr;
using test::up;

constexpr int kFish = 400;
constexpr float kRadius = 195.0f;
constexpr int kOutW = 1024, kOutH = 512;

std::vector<int> sizes() { return std::vector<int>(6, kFish); }

// Exposes what init builds.
class OpenclProbe : public OpenclSeamlessBlenderImpl {
 public:
  using OpenclSeamlessBlenderImpl::leftAlphaStack;
  using OpenclSeamlessBlenderImpl::leftFlowStripMaps;
  using OpenclSeamlessBlenderImpl::leftMapStack;
  using OpenclSeamlessBlenderImpl::leftStripMaps;
  using OpenclSeamlessBlenderImpl::rightAlphaStack;
  using OpenclSeamlessBlenderImpl::rightFlowStripMaps;
  using OpenclSeamlessBlenderImpl::rightMapStack;
  using OpenclSeamlessBlenderImpl::rightStripMaps;
  using OpenclSeamlessBlenderImpl::seamFlowsLtoR;
  using OpenclSeamlessBlenderImpl::seamFlowsRtoL;
  using OpenclSeamlessBlenderImpl::seamImagesL;
  using OpenclSeamlessBlenderImpl::seamImagesR;
};

// Everything is made on first use: each test runs in its own process, and an
// init on PoCL takes a few seconds.
class OpenclSeamless : public ::testing::Test {
 protected:
  static const cv::Mat& scene() {
    static const cv::Mat m = halvo_test::makeSyntheticScene(kOutW, kOutH);
    return m;
  }
  static const std::string& offset() {
    static const std::string s = test::ringOffset(6, kFish, kRadius);
    return s;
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
  static const cv::Mat& cpuPanorama() {
    static const cv::Mat m = [] {
      SeamlessBlender blender(BLENDER_CPU, PANO_MONO);
      blender.setSpeed(SPEED_FAST);
      EXPECT_TRUE(blender.init(offset(), sizes(), sizes(), kOutW, kOutH));
      cv::Mat out;
      EXPECT_TRUE(blender.blendImage(hostFisheyes(), out));
      return out;
    }();
    return m;
  }
  // One mono blender for the tests that only blend images with it.
  static SeamlessBlender& monoBlender() {
    static std::unique_ptr<SeamlessBlender> b = make(PANO_MONO);
    return *b;
  }
  static const cv::Mat& mono() {
    static const cv::Mat m = blendWith(monoBlender());
    return m;
  }

  static std::unique_ptr<SeamlessBlender> make(PANOTYPE pano) {
    auto blender = std::make_unique<SeamlessBlender>(BLENDER_OPENCL, pano);
    blender->setSpeed(SPEED_FAST);
    EXPECT_TRUE(blender->init(offset(), sizes(), sizes(), kOutW, kOutH));
    return blender;
  }
  static cv::Mat blendWith(SeamlessBlender& blender) {
    cv::UMat out;
    EXPECT_TRUE(blender.blendImage(fisheyes(), out));
    return down(out);
  }
  static cv::Mat stitch(PANOTYPE pano) { return blendWith(*make(pano)); }
  static cv::Mat turnedBy(cv::InputArray rotation) {
    monoBlender().setRotation(rotation);
    const cv::Mat out = blendWith(monoBlender());
    monoBlender().setRotation(cv::Mat(cv::Matx33f::eye()));
    return out;
  }
};

TEST_F(OpenclSeamless, InitBuildsStacksStripMapsAndBlackSeams) {
  OpenclProbe probe;
  probe.setSpeed(SPEED_FAST);
  ASSERT_TRUE(probe.init(offset(), sizes(), sizes(), kOutW, kOutH));
  for (const cv::UMat* stack : {&probe.leftMapStack, &probe.rightMapStack, &probe.leftAlphaStack,
                                &probe.rightAlphaStack}) {
    EXPECT_EQ(stack->size(), cv::Size(1024, 3072));
  }
  const cv::Mat left = down(probe.leftMapStack), right = down(probe.rightMapStack);
  EXPECT_EQ(cv::norm(left, right, cv::NORM_INF), 0.0);

  // Lens 2's rows hold its lens map: the CPU blender's, to float rounding.
  test::BlenderProbe cpuProbe;
  cpuProbe.setSpeed(SPEED_FAST);
  ASSERT_TRUE(cpuProbe.init(offset(), sizes(), sizes(), kOutW, kOutH));
  const cv::Mat lens2 = left.rowRange(1024, 1536);
  cv::Mat diff;
  cv::absdiff(lens2, cpuProbe.leftMap(2), diff);
  EXPECT_LT(cv::mean(diff)[0] + cv::mean(diff)[1], 0.02);
  EXPECT_GT(cv::countNonZero(lens2.reshape(1)), 100000);
  cv::absdiff(left.rowRange(512, 1024), cpuProbe.leftMap(2), diff);
  EXPECT_GT(cv::mean(diff)[0], 1.0);  // lens 1's rows are not lens 2's

  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe.leftStripMaps[i].size(), cv::Size(216, 1710));
    EXPECT_EQ(probe.rightStripMaps[i].size(), cv::Size(216, 1710));
    EXPECT_EQ(probe.leftFlowStripMaps[i].size(), cv::Size(72, 570));
    EXPECT_EQ(probe.rightFlowStripMaps[i].size(), cv::Size(72, 570));
    for (const cv::Mat* seam : {&probe.seamImagesL[i], &probe.seamImagesR[i]}) {
      ASSERT_EQ(seam->size(), cv::Size(72, 570));
      ASSERT_EQ(seam->type(), CV_8UC4);
      std::vector<cv::Mat> ch;
      cv::split(*seam, ch);
      EXPECT_EQ(cv::countNonZero(ch[0] | ch[1] | ch[2]), 0);
      EXPECT_EQ(cv::countNonZero(ch[3] != 255), 0);
    }
    EXPECT_TRUE(probe.seamFlowsLtoR[i].empty());
    EXPECT_TRUE(probe.seamFlowsRtoL[i].empty());
  }
}

TEST_F(OpenclSeamless, PanoramaMatchesTheCpuBlender) {
  ASSERT_EQ(mono().size(), cv::Size(kOutW, kOutH));
  ASSERT_EQ(mono().type(), CV_8UC3);
  ASSERT_EQ(cpuPanorama().size(), mono().size());
  const double error = meanError(mono(), cpuPanorama());
  const double gpuPsnr = psnr(mono(), scene()), cpuPsnr = psnr(cpuPanorama(), scene());
  RecordProperty("mean_error", std::to_string(error));
  RecordProperty("psnr_opencl", std::to_string(gpuPsnr));
  RecordProperty("psnr_cpu", std::to_string(cpuPsnr));
  EXPECT_LE(error, 2.0);
  EXPECT_GE(gpuPsnr, cpuPsnr - 1.0);
}

TEST_F(OpenclSeamless, FramesRepeatsAndRotation) {
  // The first frame after a reset is an image blend, though the blender holds
  // the flows of its earlier blend; identical runs give identical bytes.
  // (One blender for all: an init on PoCL costs more than a blend.)
  SeamlessBlender& frames = monoBlender();
  ASSERT_FALSE(mono().empty());  // its image blend ran
  frames.resetFrame();
  cv::UMat first, second;
  ASSERT_TRUE(frames.blendFrame(fisheyes(), first));
  EXPECT_EQ(cv::norm(down(first), mono(), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(blendWith(monoBlender()), mono(), cv::NORM_INF), 0.0);
  // Host images in, a host panorama out: the same bytes.
  cv::Mat host;
  ASSERT_TRUE(monoBlender().blendImage(hostFisheyes(), host));
  EXPECT_EQ(cv::norm(host, mono(), cv::NORM_INF), 0.0);
  // A later frame starts from the previous flow and stays close; the prior
  // moves the flow a little, so it is not the image blend of the same input.
  ASSERT_TRUE(frames.blendFrame(fisheyes(), second));
  EXPECT_GE(psnr(down(second), mono()), 35.0);
  EXPECT_GT(cv::norm(down(second), mono(), cv::NORM_INF), 0.0);

  // A quarter turn about z shows the panorama a quarter of the width on.
  const cv::Matx33f quarter(0, -1, 0, 1, 0, 0, 0, 0, 1);
  const cv::Mat turned = turnedBy(cv::Mat(quarter));
  cv::Mat shifted;
  cv::hconcat(mono().colRange(kOutW - kOutW / 4, kOutW), mono().colRange(0, kOutW - kOutW / 4),
              shifted);
  EXPECT_GE(psnr(turned, shifted), 40.0);
  // A double matrix is taken as float.
  EXPECT_EQ(cv::norm(turnedBy(cv::Mat(cv::Matx33d(quarter))), turned, cv::NORM_INF), 0.0);
  // A device rotation is followed when its owner rewrites it.
  cv::UMat rotation = up(cv::Mat(cv::Matx33f::eye()));
  monoBlender().setRotation(rotation);
  up(cv::Mat(quarter)).copyTo(rotation);
  EXPECT_EQ(cv::norm(blendWith(monoBlender()), turned, cv::NORM_INF), 0.0);
  // Not a rotation: switched off with an ERROR, the panorama unturned.
  const std::string log = test::capturedLog(
      [&] { monoBlender().setRotation(cv::Mat::ones(2, 3, CV_32F)); });
  EXPECT_NE(log.find("rotation switched off"), std::string::npos) << log;
  EXPECT_GE(psnr(blendWith(monoBlender()), mono()), 45.0);
  monoBlender().setRotation(cv::Mat(cv::Matx33f::eye()));
}

TEST_F(OpenclSeamless, StereoStacksTheEyesInOrder) {
  const cv::Mat left = stitch(PANO_LEFT_EYE), right = stitch(PANO_RIGHT_EYE);
  ASSERT_EQ(left.size(), cv::Size(kOutW, kOutH));
  EXPECT_GT(cv::norm(left, right, cv::NORM_INF), 0.0);
  const struct {
    PANOTYPE type;
    const cv::Mat* top;
    const cv::Mat* bottom;
  } cases[] = {{PANO_STEREO_LEFT_TOP, &left, &right}, {PANO_STEREO_RIGHT_TOP, &right, &left}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const cv::Mat out = stitch(c.type);
    ASSERT_EQ(out.size(), cv::Size(kOutW, 2 * kOutH));
    EXPECT_EQ(cv::norm(out.rowRange(0, kOutH), *c.top, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(out.rowRange(kOutH, 2 * kOutH), *c.bottom, cv::NORM_INF), 0.0);
  }
}

TEST_F(OpenclSeamless, RefusesWhatItCannotBlend) {
  const std::vector<cv::UMat> five(fisheyes().begin(), fisheyes().begin() + 5);
  std::vector<cv::UMat> wrongSize(fisheyes());
  wrongSize[3] = cv::UMat::zeros(kFish / 2, kFish, CV_8UC3);
  std::vector<cv::UMat> grey(fisheyes());
  cv::cvtColor((fisheyes())[1], grey[1], cv::COLOR_BGR2GRAY);
  const struct {
    const char* name;
    const std::vector<cv::UMat>* images;
    const char* error;
  } cases[] = {{"five images", &five, "5 images given for 6 lenses"},
               {"a smaller image", &wrongSize, "image of lens 3 is 400x200"},
               {"a grey image", &grey, "image of lens 1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool blended = true;
    cv::UMat out;
    const std::string log =
        test::capturedLog([&] { blended = monoBlender().blendImage(*c.images, out); });
    EXPECT_FALSE(blended);
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
  }

  OpenclSeamlessBlenderImpl fresh;
  cv::UMat out;
  std::string log = test::capturedLog([&] { EXPECT_FALSE(fresh.blendImage(fisheyes(), out)); });
  EXPECT_NE(log.find("blend before a successful init"), std::string::npos) << log;

  // Four lenses: the blend kernel and the seam loop serve six.
  log = test::capturedLog([&] {
    EXPECT_FALSE(fresh.init(test::ringOffset(4, kFish, kRadius), std::vector<int>(4, kFish),
                            std::vector<int>(4, kFish), kOutW, kOutH));
  });
  EXPECT_NE(log.find("holds 4 lenses"), std::string::npos) << log;
  log = test::capturedLog([&] {
    EXPECT_FALSE(fresh.init(offset(), sizes(), std::vector<int>(6, 0), kOutW, kOutH));
  });
  EXPECT_NE(log.find("input size of lens 0"), std::string::npos) << log;
}

}  // namespace
}  // namespace vlq
