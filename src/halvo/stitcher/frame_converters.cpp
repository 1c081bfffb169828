#include "stitcher/frame_converters.h"

#include <cstring>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "av_toolbox/frame_util.h"
#include "av_toolbox/scaler.h"
#include "media/scaler_pool.h"
#include "stitcher/gpu_frame_conversion.h"

namespace {

// Pools sized for the shapes one job meets: the decoded lens shapes on the way
// in, the encoder's format (and a spare or two) on the way out.
constexpr int kDecodedShapes = 4;
constexpr int kEncoderShapes = 5;

const char* FormatName(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name != nullptr ? name : "unknown";
}

// Scales `source` with a pooled scaler; null (after an ERROR) when the pool
// could not make a working scaler or the conversion failed.
std::shared_ptr<AVFrame> ScaleWithPool(ScalerPool& pool, std::shared_ptr<AVFrame>& source, int width, int height,
                                       AVPixelFormat format) {
  std::shared_ptr<vlq::Scaler> scaler = pool.getScaler(source, width, height, format);
  // Init answers at once for a scaler that has its context; false means
  // swscale could not build one for this pair of formats.
  if (!scaler || !scaler->Init(source)) {
    LLOG(ERROR) << "no scaler from " << FormatName(source->format) << " " << source->width << "x" << source->height
                << " to " << FormatName(format) << " " << width << "x" << height;
    return nullptr;
  }
  std::shared_ptr<AVFrame> out;
  if (scaler->ScaleFrame(source, out) < 0 || !out) {
    LLOG(ERROR) << "scaling " << FormatName(source->format) << " to " << FormatName(format) << " failed";
    return nullptr;
  }
  return out;
}

// A packed 24-bit frame copied row by row: its rows may be padded.
cv::Mat CopyPacked(const AVFrame& frame) {
  cv::Mat image(frame.height, frame.width, CV_8UC3);
  const size_t row_bytes = static_cast<size_t>(frame.width) * 3;
  for (int y = 0; y < frame.height; ++y) {
    std::memcpy(image.ptr(y), frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0], row_bytes);
  }
  return image;
}

}  // namespace

AVFrameConverter<cv::Mat>::AVFrameConverter() : pool_(std::make_shared<ScalerPool>(kDecodedShapes)) {}

cv::Mat AVFrameConverter<cv::Mat>::convert(std::shared_ptr<AVFrame>& frame) {
  if (!frame || frame->width <= 0 || frame->height <= 0) {
    LLOG(ERROR) << "convert frame: no picture to convert";
    return cv::Mat();
  }
  switch (frame->format) {
    case AV_PIX_FMT_BGR24:
      return CopyPacked(*frame);
    case AV_PIX_FMT_RGB24: {
      cv::Mat image = CopyPacked(*frame);
      cv::cvtColor(image, image, cv::COLOR_RGB2BGR);
      return image;
    }
    case AV_PIX_FMT_VIDEOTOOLBOX: {
      auto* buffer = reinterpret_cast<CVPixelBufferRef>(frame->data[3]);
      std::shared_ptr<AVFrame> copy = buffer != nullptr ? vlq::CopyCVPixelBufferToFrame(buffer) : nullptr;
      if (!copy) {
        LLOG(ERROR) << "convert frame: the pixel buffer could not be copied";
        return cv::Mat();
      }
      return convert(copy);
    }
    default: {
      std::shared_ptr<AVFrame> bgr = ScaleWithPool(*pool_, frame, frame->width, frame->height, AV_PIX_FMT_BGR24);
      return bgr ? CopyPacked(*bgr) : cv::Mat();
    }
  }
}

AVFrameInConverter<cv::Mat>::AVFrameInConverter() : pool_(std::make_shared<ScalerPool>(kEncoderShapes)) {}

std::shared_ptr<AVFrame> AVFrameInConverter<cv::Mat>::convert(const cv::Mat& panorama, std::shared_ptr<AVFrame> frame,
                                                              vlq::MediaContext* ctx) {
  if (!frame || frame->width <= 0 || frame->height <= 0) {
    LLOG(ERROR) << "convert panorama: no frame to take size and format from";
    return nullptr;
  }
  // The rows are copied at the frame's width: anything else would read past
  // the panorama or leave part of the frame unwritten.
  if (panorama.type() != CV_8UC3 || panorama.cols != frame->width || panorama.rows != frame->height) {
    LLOG(ERROR) << "convert panorama: a " << panorama.cols << "x" << panorama.rows << " image of type "
                << panorama.type() << " does not fit a " << frame->width << "x" << frame->height << " frame";
    return nullptr;
  }
  std::shared_ptr<AVFrame> bgr = vlq::NewAVFrame(frame->width, frame->height, AV_PIX_FMT_BGR24, 32);
  av_frame_copy_props(bgr.get(), frame.get());
  const size_t row_bytes = static_cast<size_t>(frame->width) * 3;
  for (int y = 0; y < frame->height; ++y) {
    std::memcpy(bgr->data[0] + static_cast<ptrdiff_t>(y) * bgr->linesize[0], panorama.ptr(y), row_bytes);
  }
  return ScaleWithPool(*pool_, bgr, bgr->width, bgr->height, static_cast<AVPixelFormat>(frame->format));
}

cv::UMat AVFrameConverter<cv::UMat>::convert(std::shared_ptr<AVFrame>& frame) {
  cv::UMat image;
  if (!vlq::halvo::avFrame2GpuMat(frame, image)) return cv::UMat();
  return image;
}

std::shared_ptr<AVFrame> AVFrameInConverter<cv::UMat>::convert(const cv::UMat& panorama,
                                                               std::shared_ptr<AVFrame> frame,
                                                               vlq::MediaContext* ctx) {
  if (!vlq::halvo::gpuMat2AVFrame(ctx, panorama, frame)) return nullptr;
  return frame;
}
