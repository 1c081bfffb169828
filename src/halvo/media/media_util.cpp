/*
 * Grabs one picture of a video file and hands it back as an OpenCV image that owns its pixels,
 * with an empty image standing for a failure at any step.
 */
#include "media/media_util.h"

#include <cstring>
#include <iostream>

#include "av_toolbox/ffmpeg_util.h"
#include "av_toolbox/scaler.h"
#include "av_toolbox/video_parser.h"

cv::Mat MediaUtil::capture(const std::string& path, long long time_ms) {
  vlq::InitFFmpeg();
  vlq::VideoParser parser(path);
  if (!parser.Open()) return cv::Mat();
  std::shared_ptr<AVFrame> frame;
  if (parser.ScreenshotAt(time_ms, frame) != 0) return cv::Mat();
  std::cout << "get captured image:" << path << "; time:" << time_ms << "ms" << std::endl;

  // Same size, new layout: BGR24 has the three interleaved bytes per pixel that CV_8UC3 expects.
  vlq::Scaler scaler(frame->width, frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC);
  std::shared_ptr<AVFrame> bgr;
  if (!scaler.Init(frame) || scaler.ScaleFrame(frame, bgr) < 0 || !bgr) return cv::Mat();
  std::cout << "get scaled image" << std::endl;

  // Row by row: the frame's rows are padded to its alignment.
  cv::Mat image(bgr->height, bgr->width, CV_8UC3);
  // Only the visible bytes are copied: a width of 1918 gives 5754, however long the padded row is.
  const size_t row_bytes = static_cast<size_t>(bgr->width) * 3;
  for (int y = 0; y < bgr->height; ++y) {
    memcpy(image.ptr(y), bgr->data[0] + static_cast<ptrdiff_t>(y) * bgr->linesize[0], row_bytes);
  }
  return image;
}
