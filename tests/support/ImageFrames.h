#pragma once
// Test support: decoded frames holding a known BGR image, as a decoder would
// hand them over (rows padded to the alignment).

#include <cstring>
#include <memory>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "av_toolbox/frame_util.h"

namespace halvo_test {

// A BGR24, RGB24 or YUV420P frame of the 8-bit BGR image (even sizes for
// YUV420P), allocated with the given line alignment.
inline std::shared_ptr<AVFrame> frameOfImage(const cv::Mat& bgr, AVPixelFormat format, int align = 32) {
  auto frame = vlq::NewAVFrame(bgr.cols, bgr.rows, format, align);
  const int w = bgr.cols, h = bgr.rows;
  if (format == AV_PIX_FMT_YUV420P) {
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    for (int y = 0; y < h; ++y) std::memcpy(frame->data[0] + y * frame->linesize[0], i420.ptr(y), w);
    const uint8_t* u = i420.ptr(h);
    const uint8_t* v = u + (w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y) {
      std::memcpy(frame->data[1] + y * frame->linesize[1], u + y * (w / 2), w / 2);
      std::memcpy(frame->data[2] + y * frame->linesize[2], v + y * (w / 2), w / 2);
    }
    return frame;
  }
  // A separate image: converting into a header of `bgr` would write into it.
  cv::Mat pixels;
  if (format == AV_PIX_FMT_RGB24) {
    cv::cvtColor(bgr, pixels, cv::COLOR_BGR2RGB);
  } else {
    pixels = bgr;
  }
  for (int y = 0; y < h; ++y) std::memcpy(frame->data[0] + y * frame->linesize[0], pixels.ptr(y), w * 3);
  return frame;
}

}  // namespace halvo_test
