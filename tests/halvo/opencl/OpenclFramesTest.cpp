// The OpenCL frame conversions and the OpenCL back-end's frame slots, in
// process on PoCL: decoded frames to device images, device panoramas into
// encoder frames, and the same panorama from frames as from images.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "FisheyeRenderer.h"
#include "SyntheticScene.h"
#include "av_toolbox/frame_util.h"
#include "stitcher/OpenCLBlender.h"
#include "media/frame_converters.h"
#include "media/gpu_frame_conversion.h"

namespace {

constexpr int kFish = 400;
constexpr int kOutW = 1024, kOutH = 512;

// A frame of `format` (YUV420P, NV12 or YUV422P) holding `image` (BGR, even
// sizes), with the given pts.
std::shared_ptr<AVFrame> frameOf(const cv::Mat& image, AVPixelFormat format, int64_t pts = 0) {
  auto frame = vlq::NewAVFrame(image.cols, image.rows, format, 32);
  frame->pts = pts;
  const int w = image.cols, h = image.rows;
  cv::Mat i420;
  cv::cvtColor(image, i420, cv::COLOR_BGR2YUV_I420);
  const uint8_t* u = i420.ptr(h);
  const uint8_t* v = u + (w / 2) * (h / 2);
  for (int y = 0; y < h; ++y) std::memcpy(frame->data[0] + y * frame->linesize[0], i420.ptr(y), w);
  for (int y = 0; y < h; ++y) {
    const int c = y / 2;  // 4:2:2 repeats each chroma row
    if (format == AV_PIX_FMT_YUV422P || y % 2 == 0) {
      const int row = format == AV_PIX_FMT_YUV422P ? y : c;
      if (format == AV_PIX_FMT_NV12) {
        for (int x = 0; x < w / 2; ++x) {
          frame->data[1][row * frame->linesize[1] + 2 * x] = u[c * (w / 2) + x];
          frame->data[1][row * frame->linesize[1] + 2 * x + 1] = v[c * (w / 2) + x];
        }
      } else {
        std::memcpy(frame->data[1] + row * frame->linesize[1], u + c * (w / 2), w / 2);
        std::memcpy(frame->data[2] + row * frame->linesize[2], v + c * (w / 2), w / 2);
      }
    }
  }
  return frame;
}

double meanDifference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  const cv::Scalar m = cv::mean(diff);
  return (m[0] + m[1] + m[2]) / 3.0;
}

// What a BGR -> I420 -> BGR round trip through OpenCV loses, on average.
cv::Mat i420RoundTrip(const cv::Mat& image) {
  cv::Mat i420, back;
  cv::cvtColor(image, i420, cv::COLOR_BGR2YUV_I420);
  cv::cvtColor(i420, back, cv::COLOR_YUV2BGR_I420);
  return back;
}

double i420RoundTripError(const cv::Mat& image) {
  return meanDifference(i420RoundTrip(image), image);
}

// A frame read back by the device decoder (swscale's chroma filter alone
// differs from OpenCV's by more than a level on the scene's grid lines).
cv::Mat readBack(const std::shared_ptr<AVFrame>& frame) {
  cv::UMat bgr;
  EXPECT_TRUE(vlq::halvo::avFrame2GpuMat(frame, bgr));
  return bgr.getMat(cv::ACCESS_READ).clone();
}

cv::Mat picture() {
  cv::Mat m = halvo_test::makeSyntheticScene(250, 120);  // rows padded to 256 bytes
  cv::GaussianBlur(m, m, cv::Size(5, 5), 1.5);  // chroma subsampling loses little
  return m;
}

TEST(OpenclFrames, DecodedFramesBecomeBgrDeviceImages) {
  const cv::Mat image = picture();
  AVFrameConverter<cv::UMat> converter;
  for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_YUV422P}) {
    SCOPED_TRACE(format);
    std::shared_ptr<AVFrame> frame = frameOf(image, format);
    const cv::UMat bgr = converter.convert(frame);
    ASSERT_EQ(bgr.size(), image.size());
    ASSERT_EQ(bgr.type(), CV_8UC3);
    EXPECT_LE(meanDifference(bgr.getMat(cv::ACCESS_READ), image), i420RoundTripError(image) + 1.25);
  }
  // No device memory of another API is read here.
  std::shared_ptr<AVFrame> cuda = vlq::NewAVFrame();
  cuda->format = AV_PIX_FMT_CUDA;
  cuda->width = 64;
  cuda->height = 32;
  EXPECT_TRUE(converter.convert(cuda).empty());
}

TEST(OpenclFrames, PanoramasGoIntoEncoderFrames) {
  const cv::Mat image = picture();
  cv::UMat pano;
  image.copyTo(pano);
  AVFrameInConverter<cv::UMat> converter;
  for (AVPixelFormat format : {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P}) {
    SCOPED_TRACE(format);
    std::shared_ptr<AVFrame> frame = vlq::NewAVFrame(image.cols, image.rows, format, 32);
    frame->pts = 4242;
    std::shared_ptr<AVFrame> out = converter.convert(pano, frame, nullptr);
    ASSERT_TRUE(out);
    // NV12 and planar 4:2:0 are written in place; others come as a new frame.
    EXPECT_EQ(out == frame, format != AV_PIX_FMT_YUV422P);
    EXPECT_EQ(out->format, format);
    EXPECT_EQ(out->pts, 4242);
    // The scene's grid lines lose colour to 4:2:0 either way: within a level
    // and a quarter of OpenCV's own round trip (4:2:2 goes through NV12).
    EXPECT_LE(meanDifference(readBack(out), image), i420RoundTripError(image) + 1.25);
  }
  // A panorama that does not fit the frame is refused.
  std::shared_ptr<AVFrame> small = vlq::NewAVFrame(image.cols / 2, image.rows, AV_PIX_FMT_NV12, 32);
  EXPECT_FALSE(converter.convert(pano, small, nullptr));
}

struct Rig {
  std::string offset = halvo_test::ringOffset(6, kFish, kFish, 195.0f, 10);
  std::vector<cv::Mat> fisheyes =
      halvo_test::renderFisheyes(halvo_test::makeSyntheticScene(kOutW, kOutH), offset);
};

const Rig& rig() {
  static const Rig shared;
  return shared;
}

StitchParam param() {
  StitchParam p;
  auto group = std::make_shared<SourceFileGroup>();
  group->width = kFish;
  group->height = kFish;
  p.input.groups.push_back(group);
  p.input.lensCount = 6;
  p.blend.offset.pano = rig().offset;
  p.blend.samplingLevel = 0;
  p.output.width = kOutW;
  p.output.height = kOutH;
  return p;
}

std::shared_ptr<FisheyeOrigin<cv::Mat>> imageSet(int count) {
  auto set = std::make_shared<FisheyeOrigin<cv::Mat>>(count);
  for (int i = 0; i < count; ++i) set->addFrameAt(i, rig().fisheyes[i]);
  return set;
}

TEST(OpenclBlenderSlots, FramesInAFrameOutLikeImages) {
  StitchParam p = param();
  OpenCLBlender blender(p, false);
  testing::internal::CaptureStdout();
  const bool ready = blender.init();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ready);

  blender.setOrigin(imageSet(6));
  cv::Mat fromImages;
  blender.blend(fromImages);
  ASSERT_EQ(fromImages.size(), cv::Size(kOutW, kOutH));

  // A set of five is refused; the six before stay in use.
  testing::internal::CaptureStdout();
  blender.setOrigin(imageSet(5));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("image set of 5 images for 6 lenses ignored"), std::string::npos) << log;
  cv::Mat again;
  blender.blend(again);
  EXPECT_EQ(cv::norm(again, fromImages, cv::NORM_INF), 0.0);

  // Decoded planar 4:2:0 frames in, an NV12 encoder frame out (in place).
  auto decoded = std::make_shared<FisheyeOrigin<std::shared_ptr<AVFrame>>>(6);
  for (int i = 0; i < 6; ++i) decoded->addFrameAt(i, frameOf(rig().fisheyes[i], AV_PIX_FMT_YUV420P));
  blender.setOrigin(decoded);
  std::shared_ptr<AVFrame> frame = vlq::NewAVFrame(kOutW, kOutH, AV_PIX_FMT_NV12, 32);
  AVFrame* const object = frame.get();
  vlq::MediaContext* context = reinterpret_cast<vlq::MediaContext*>(&frame);  // only tested for null
  blender.blend(frame, context);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame.get(), object);
  // Against the images the frames carry, blended; only the NV12 output step
  // differs.
  std::vector<cv::Mat> carried;
  for (const cv::Mat& m : rig().fisheyes) carried.push_back(i420RoundTrip(m));
  auto carriedSet = std::make_shared<FisheyeOrigin<cv::Mat>>(6);
  for (int i = 0; i < 6; ++i) carriedSet->addFrameAt(i, carried[i]);
  blender.setOrigin(carriedSet);
  cv::Mat reference;
  blender.blend(reference);
  EXPECT_LE(meanDifference(readBack(frame), reference), i420RoundTripError(reference) + 1.25);

  // Without a context nothing is blended; an unconvertible set leaves no
  // images, so the next blend gives nothing.
  std::shared_ptr<AVFrame> untouched = vlq::NewAVFrame(kOutW, kOutH, AV_PIX_FMT_NV12, 32);
  blender.blend(untouched, nullptr);
  EXPECT_TRUE(untouched);
  auto cuda = std::make_shared<FisheyeOrigin<std::shared_ptr<AVFrame>>>(6);
  for (int i = 0; i < 6; ++i) {
    auto f = vlq::NewAVFrame();
    f->format = AV_PIX_FMT_CUDA;
    f->width = f->height = kFish;
    cuda->addFrameAt(i, f);
  }
  testing::internal::CaptureStdout();
  blender.setOrigin(cuda);
  cv::Mat none;
  blender.blend(none);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(none.empty());
}

}  // namespace

namespace {

// Flow off: the template engine, with fixed weights.
TEST(OpenclBlenderSlots, FlowOffBlendsWithTheTemplateEngine) {
  StitchParam p = param();
  p.blend.useOpticalFlow = false;
  OpenCLBlender blender(p, false);
  testing::internal::CaptureStdout();
  const bool ready = blender.init();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ready);
  blender.setOrigin(imageSet(6));
  cv::Mat pano;
  blender.blend(pano);
  ASSERT_EQ(pano.size(), cv::Size(kOutW, kOutH));
  EXPECT_GT(cv::mean(pano)[1], 20.0);
}

TEST(OpenclBlenderSlots, InitRefusesWhatTheEngineCannotBlend) {
  struct Case {
    const char* name;
    std::function<void(StitchParam&)> change;
    const char* error;
  } cases[] = {
      {"raw input", [](StitchParam& p) { p.input.type = InputParam::kRaw; }, "raw input has no OpenCL blender"},
      {"no offset", [](StitchParam& p) { p.blend.offset.pano.clear(); }, "no offset to blend with"},
      {"no source", [](StitchParam& p) { p.input.groups.clear(); }, "no source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StitchParam p = param();
    c.change(p);
    OpenCLBlender blender(p, false);
    bool ready = true;
    testing::internal::CaptureStdout();
    ready = blender.init();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ready);
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
    // Nothing to blend with: the panorama stays empty.
    cv::Mat pano;
    testing::internal::CaptureStdout();
    blender.blend(pano);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(pano.empty());
  }
}

}  // namespace
