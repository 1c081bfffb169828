// The CPU back-end's decoded-frame slots: frames in, frames out, and the same
// panorama as the image slots give for the same pictures.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "FisheyeRenderer.h"
#include "ImageFrames.h"
#include "SyntheticScene.h"
#include "av_toolbox/frame_util.h"
#include "stitcher/CpuSeamlessBlender.h"

namespace {

constexpr int kFisheye = 256;
constexpr int kPanoWidth = 512;

// Member order matters: `fisheyes` is rendered from `offset`, and members are initialised in the
// order of declaration.
struct Rig {
  // 256 * 31 / 64.0f is 124, a little under the half side of 128.
  std::string offset = halvo_test::ringOffset(6, kFisheye, kFisheye, kFisheye * 31 / 64.0f, 12);
  std::vector<cv::Mat> fisheyes =
      halvo_test::renderFisheyes(halvo_test::makeSyntheticScene(1024, 512), offset);
};

// Rendered on the first call and shared by the tests after it. Copies of a cv::Mat share their
// pixels, so no test may draw into these pictures.
const Rig& rig() {
  static const Rig shared;
  return shared;
}

StitchParam videoParam() {
  StitchParam param;
  auto group = std::make_shared<VideoFileGroup>();
  group->width = kFisheye;
  group->height = kFisheye;
  param.input.groups.push_back(group);
  param.input.lensCount = 6;
  param.blend.offset.pano = rig().offset;
  param.blend.samplingLevel = 0;
  param.output.width = kPanoWidth;
  param.output.height = kPanoWidth / 2;
  return param;
}

// A frame of `format` holding `image` (BGR), with the given pts.
std::shared_ptr<AVFrame> frameOf(const cv::Mat& image, AVPixelFormat format, int64_t pts) {
  auto frame = halvo_test::frameOfImage(image, format);
  frame->pts = pts;
  return frame;
}

// All six frames carry the same pts. The set is new on each call, so a caller may empty or replace
// its slots without touching another set.
std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>> frameSet(AVPixelFormat format, int64_t pts) {
  auto set = std::make_shared<FisheyeOrigin<std::shared_ptr<AVFrame>>>(6);
  for (int i = 0; i < 6; ++i) set->addFrameAt(i, frameOf(rig().fisheyes[i], format, pts));
  return set;
}

// The reference for the frame tests: the same parameters as theirs, but the pictures go in through
// the cv::Mat slots.
cv::Mat imageBlend(const std::vector<cv::Mat>& images) {
  StitchParam param = videoParam();
  CpuSeamlessBlender blender(param, true);
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(blender.init());
  auto set = std::make_shared<FisheyeOrigin<cv::Mat>>(6);
  for (int i = 0; i < 6; ++i) set->addFrameAt(i, images[i]);
  blender.setOrigin(set);
  cv::Mat pano;
  blender.blend(pano);
  return pano;
}

// The BGR picture of a YUV420P frame.
cv::Mat bgrOf(const AVFrame& frame) {
  // I420 stores Y, then U, then V without gaps. A 512x256 frame needs 256 * 3 / 2 = 384 rows: 256
  // of luma and 64 for each chroma plane. Width and height must be even.
  cv::Mat i420(frame.height * 3 / 2, frame.width, CV_8UC1);
  const int w = frame.width, h = frame.height;
  // Copied row by row, since linesize may be larger than the width when the frame's rows are
  // padded.
  for (int y = 0; y < h; ++y) std::memcpy(i420.ptr(y), frame.data[0] + y * frame.linesize[0], w);
  uint8_t* u = i420.ptr(h);
  // U takes a quarter of the luma size, so for 256x256 V begins 128 * 128 = 16384 bytes after it.
  // This relies on the freshly allocated matrix being continuous.
  uint8_t* v = u + (w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y) {
    std::memcpy(u + y * (w / 2), frame.data[1] + y * frame.linesize[1], w / 2);
    std::memcpy(v + y * (w / 2), frame.data[2] + y * frame.linesize[2], w / 2);
  }
  cv::Mat bgr;
  cv::cvtColor(i420, bgr, cv::COLOR_YUV2BGR_I420);
  return bgr;
}

// Packs the Y plane without row padding; the result owns its pixels and does not depend on the
// frame's lifetime.
cv::Mat lumaOf(const AVFrame& frame) {
  cv::Mat y(frame.height, frame.width, CV_8UC1);
  for (int row = 0; row < frame.height; ++row) std::memcpy(y.ptr(row), frame.data[0] + row * frame.linesize[0], frame.width);
  return y;
}

// BGR24 needs no colour conversion, so the frame path must agree with the image path exactly, with
// no tolerance.
TEST(CpuSeamlessBlenderFrames, BgrFramesBlendExactlyLikeImages) {
  const cv::Mat expected = imageBlend(rig().fisheyes);
  StitchParam param = videoParam();
  CpuSeamlessBlender blender(param, true);
  ASSERT_TRUE(blender.init());
  blender.setOrigin(frameSet(AV_PIX_FMT_BGR24, 0));
  cv::Mat pano;
  blender.blend(pano);
  ASSERT_EQ(pano.size(), expected.size());
  EXPECT_EQ(cv::norm(pano, expected, cv::NORM_INF), 0);
}

TEST(CpuSeamlessBlenderFrames, YuvFramesInYuvFrameOutWithThePts) {
  // Reference: the same pictures after the YUV round trip the frames take.
  std::vector<cv::Mat> viaYuv;
  // The temporary frame lives until the end of the statement, and bgrOf has copied its pixels by
  // then.
  for (const cv::Mat& image : rig().fisheyes) viaYuv.push_back(bgrOf(*frameOf(image, AV_PIX_FMT_YUV420P, 0)));
  const cv::Mat expected = imageBlend(viaYuv);

  StitchParam param = videoParam();
  CpuSeamlessBlender blender(param, true);
  ASSERT_TRUE(blender.init());
  blender.setOrigin(frameSet(AV_PIX_FMT_YUV420P, 3003));
  auto out = vlq::NewAVFrame(kPanoWidth, kPanoWidth / 2, AV_PIX_FMT_YUV420P, 32);
  out->pts = 3003;
  blender.blend(out, nullptr);
  // Asserted because blend can empty the pointer it is given, and the checks below dereference it.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(out->width, kPanoWidth);
  EXPECT_EQ(out->height, kPanoWidth / 2);
  EXPECT_EQ(out->pts, 3003);
  // Luma is compared: swscale's fast-bilinear chroma subsampling differs from
  // OpenCV's on sharp edges, and that is not what this test is about. The
  // flow sees inputs a level or two apart, so the seams may move a little.
  const double psnr = cv::PSNR(lumaOf(*out), lumaOf(*frameOf(expected, AV_PIX_FMT_YUV420P, 0)));
  // With a peak of 255, 40 dB is a root mean square error of 2.55 levels, since 255 / 100 = 2.55.
  EXPECT_GE(psnr, 40.0);
}

TEST(CpuSeamlessBlenderFrames, UnusableSetsGiveNoPanorama) {
  StitchParam param = videoParam();
  // One blender serves all the cases and the good set at the end, so a refused set must not spoil
  // the ones that follow.
  CpuSeamlessBlender blender(param, true);
  ASSERT_TRUE(blender.init());

  struct Case {
    const char* name;
    // Each function changes slots of the set and not the pictures behind them, so the shared rig
    // stays intact.
    std::function<void(FisheyeOrigin<std::shared_ptr<AVFrame>>&)> spoil;
  };
  const std::vector<Case> cases = {
      {"empty slot 3", [](auto& set) { set.frames[3].reset(); }},
      {"empty slot 0", [](auto& set) { set.frames[0].reset(); }},
      {"lens 2 of another size",
       [](auto& set) { set.frames[2] = frameOf(cv::Mat(128, 128, CV_8UC3, cv::Scalar(9, 9, 9)), AV_PIX_FMT_YUV420P, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = frameSet(AV_PIX_FMT_YUV420P, 0);
    c.spoil(*set);
    blender.setOrigin(set);
    // Allocated anew for each case, because a refused blend leaves the pointer empty.
    auto out = vlq::NewAVFrame(kPanoWidth, kPanoWidth / 2, AV_PIX_FMT_YUV420P, 32);
    blender.blend(out, nullptr);
    EXPECT_FALSE(out);
  }
  // A good set afterwards still blends.
  blender.setOrigin(frameSet(AV_PIX_FMT_YUV420P, 0));
  auto out = vlq::NewAVFrame(kPanoWidth, kPanoWidth / 2, AV_PIX_FMT_YUV420P, 32);
  blender.blend(out, nullptr);
  EXPECT_TRUE(out);
}

}  // namespace
