// The decoded-frame slots: frames in (converted to BGR images) and a frame out
// in the output frame's pixel format.

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "GlBlenderSupport.h"
#include "ImageFrames.h"
#include "av_toolbox/frame_util.h"

namespace {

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
    for (int i = 0; i < 6; ++i) set->addFrameAt(i, halvo_test::frameOfImage(images[i], format, 64));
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
