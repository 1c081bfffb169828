// The decoded-frame slots: frames in (converted to BGR images) and a frame out
// in the output frame's pixel format.

#include <cstring>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "GlBlenderSupport.h"
#include "av_toolbox/frame_util.h"

namespace {

// A frame of `format` holding the BGR image, rows padded beyond 3 x width.
std::shared_ptr<AVFrame> frameOf(const cv::Mat& bgr, AVPixelFormat format) {
  auto frame = vlq::NewAVFrame(bgr.cols, bgr.rows, format, 64);
  if (format == AV_PIX_FMT_YUV420P) {
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const int w = bgr.cols, h = bgr.rows;
    for (int y = 0; y < h; ++y) std::memcpy(frame->data[0] + y * frame->linesize[0], i420.ptr(y), w);
    const uint8_t* u = i420.ptr(h);
    const uint8_t* v = u + (w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y) {
      std::memcpy(frame->data[1] + y * frame->linesize[1], u + y * (w / 2), w / 2);
      std::memcpy(frame->data[2] + y * frame->linesize[2], v + y * (w / 2), w / 2);
    }
    return frame;
  }
  cv::Mat pixels;
  if (format == AV_PIX_FMT_RGB24) {
    cv::cvtColor(bgr, pixels, cv::COLOR_BGR2RGB);
  } else {
    pixels = bgr;
  }
  for (int y = 0; y < bgr.rows; ++y) {
    std::memcpy(frame->data[0] + y * frame->linesize[0], pixels.ptr(y), bgr.cols * 3);
  }
  return frame;
}

double meanLevel(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  const cv::Scalar mean = cv::mean(difference);
  return (mean[0] + mean[1] + mean[2]) / 3;
}

TEST(OpenGLBlenderFrames, DecodedSetsGiveTheImagePanoramaAndFramesComeOutInTheirFormat) {
  const std::vector<cv::Mat>& images = gl_test::testFisheyes();
  const cv::Mat reference = gl_test::blendOnce(gl_test::jobParam(), images);
  ASSERT_FALSE(reference.empty());
  StitchParam param = gl_test::jobParam();
  OpenGLBlender blender(param, true);
  ASSERT_TRUE(blender.init());

  for (AVPixelFormat format : {AV_PIX_FMT_BGR24, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P}) {
    SCOPED_TRACE("format " + std::to_string(format));
    auto set = std::make_shared<FisheyeOrigin<std::shared_ptr<AVFrame>>>(6);
    for (int i = 0; i < 6; ++i) set->addFrameAt(i, frameOf(images[i], format));
    ASSERT_GT(set->getFrameAt(0)->linesize[0], gl_test::kFisheye * (format == AV_PIX_FMT_YUV420P ? 1 : 3));
    blender.setOrigin(set);
    cv::Mat pano;
    blender.blend(pano);
    ASSERT_FALSE(pano.empty());
    if (format == AV_PIX_FMT_YUV420P) {
      // swscale rounds YUV to BGR differently from OpenCV.
      EXPECT_LE(meanLevel(pano, reference), 4.0);
    } else {
      EXPECT_EQ(cv::norm(pano, reference, cv::NORM_INF), 0.0);
    }
  }

  // Out: a BGR24 frame of an odd width gets the panorama row by row; a
  // YUV420P frame the panorama converted.
  blender.setOrigin(gl_test::setOf(images));
  std::shared_ptr<AVFrame> out = vlq::NewAVFrame(gl_test::kWidth, gl_test::kHeight, AV_PIX_FMT_BGR24, 32);
  out->pts = 42;
  blender.blend(out, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format, AV_PIX_FMT_BGR24);
  EXPECT_EQ(out->pts, 42);
  cv::Mat back(out->height, out->width, CV_8UC3, out->data[0], out->linesize[0]);
  EXPECT_EQ(cv::norm(back, reference, cv::NORM_INF), 0.0);

  out = vlq::NewAVFrame(gl_test::kWidth, gl_test::kHeight, AV_PIX_FMT_YUV420P, 32);
  blender.blend(out, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(out->width, gl_test::kWidth);
  EXPECT_EQ(out->height, gl_test::kHeight);
}

}  // namespace
