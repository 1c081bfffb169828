#include "media/frame_converters.h"

#include <cstring>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "av_toolbox/frame_util.h"
#include "av_toolbox/scaler.h"
#include "media/scaler_pool.h"
#include "media/gpu_frame_conversion.h"

namespace {

// Pools sized for the shapes one job meets: the decoded lens shapes on the way
// in, the encoder's format (and a spare or two) on the way out.
constexpr int kDecodedShapes = 4;
constexpr int kEncoderShapes = 5;
// Images and frames in flight between the stages: three queued sets, the
// ones the stages work on and the set the blender still holds, six lenses.
constexpr int kLensImages = 48;
constexpr int kOutputFrames = 8;
constexpr int kPaddedFrames = 2;

const char* FormatName(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name != nullptr ? name : "unknown";
}

// A pooled scaler from `source` to the destination; null (after an ERROR)
// when the pool could not make a working one.
std::shared_ptr<vlq::Scaler> ScalerFor(ScalerPool& pool, std::shared_ptr<AVFrame>& source, int width, int height,
                                       AVPixelFormat format) {
  std::shared_ptr<vlq::Scaler> scaler = pool.getScaler(source, width, height, format);
  // Init answers at once for a scaler that has its context; false means
  // swscale could not build one for this pair of formats.
  if (!scaler || !scaler->Init(source)) {
    LLOG(ERROR) << "no scaler from " << FormatName(source->format) << " " << source->width << "x" << source->height
                << " to " << FormatName(format) << " " << width << "x" << height;
    return nullptr;
  }
  return scaler;
}

bool Scaled(int result, int from, int to) {
  if (result >= 0) return true;
  LLOG(ERROR) << "scaling " << FormatName(from) << " to " << FormatName(to) << " failed";
  return false;
}

// Packed 24-bit rows copied one by one: either side's rows may be padded.
void CopyRows(const uint8_t* from, int fromStride, uint8_t* to, int toStride, int width, int height) {
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  for (int y = 0; y < height; ++y) {
    std::memcpy(to + static_cast<ptrdiff_t>(y) * toStride, from + static_cast<ptrdiff_t>(y) * fromStride, rowBytes);
  }
}

// A BGR frame header over an image's pixels, for a scaler to read.
std::shared_ptr<AVFrame> FrameOver(const cv::Mat& image) {
  std::shared_ptr<AVFrame> frame = vlq::NewAVFrame();
  frame->format = AV_PIX_FMT_BGR24;
  frame->width = image.cols;
  frame->height = image.rows;
  frame->data[0] = const_cast<uint8_t*>(image.data);
  frame->linesize[0] = static_cast<int>(image.step[0]);
  return frame;
}

}  // namespace

AVFrameConverter<cv::Mat>::AVFrameConverter()
    : pool_(std::make_shared<ScalerPool>(kDecodedShapes)), images_(kLensImages), padded_(kPaddedFrames) {}

cv::Mat AVFrameConverter<cv::Mat>::convert(std::shared_ptr<AVFrame>& frame) {
  if (!frame || frame->width <= 0 || frame->height <= 0) {
    LLOG(ERROR) << "convert frame: no picture to convert";
    return cv::Mat();
  }
  switch (frame->format) {
    case AV_PIX_FMT_BGR24:
    case AV_PIX_FMT_RGB24: {
      cv::Mat image = images_.acquire(frame->height, frame->width, CV_8UC3);
      CopyRows(frame->data[0], frame->linesize[0], image.data, static_cast<int>(image.step[0]), frame->width,
               frame->height);
      if (frame->format == AV_PIX_FMT_RGB24) cv::cvtColor(image, image, cv::COLOR_RGB2BGR);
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
      const int width = frame->width, height = frame->height;
      std::shared_ptr<vlq::Scaler> scaler = ScalerFor(*pool_, frame, width, height, AV_PIX_FMT_BGR24);
      if (!scaler) return cv::Mat();
      cv::Mat image = images_.acquire(height, width, CV_8UC3);
      // swscale writes BGR rows at the stride of a new BGR frame; where that
      // is the image's own it writes straight into the image.
      std::shared_ptr<AVFrame> padded = padded_.acquire(width, height, AV_PIX_FMT_BGR24);
      if (padded->linesize[0] == static_cast<int>(image.step[0])) {
        uint8_t* planes[4] = {image.data, nullptr, nullptr, nullptr};
        const int strides[4] = {static_cast<int>(image.step[0]), 0, 0, 0};
        return Scaled(scaler->Scale(frame, planes, strides), frame->format, AV_PIX_FMT_BGR24) ? image : cv::Mat();
      }
      if (!Scaled(scaler->Scale(frame, padded->data, padded->linesize), frame->format, AV_PIX_FMT_BGR24)) {
        return cv::Mat();
      }
      CopyRows(padded->data[0], padded->linesize[0], image.data, static_cast<int>(image.step[0]), width, height);
      return image;
    }
  }
}

AVFrameInConverter<cv::Mat>::AVFrameInConverter()
    : pool_(std::make_shared<ScalerPool>(kEncoderShapes)), frames_(kOutputFrames), padded_(kPaddedFrames) {}

std::shared_ptr<AVFrame> AVFrameInConverter<cv::Mat>::convert(const cv::Mat& panorama, std::shared_ptr<AVFrame> frame,
                                                              vlq::MediaContext* ctx) {
  if (!frame || frame->width <= 0 || frame->height <= 0) {
    LLOG(ERROR) << "convert panorama: no frame to take size and format from";
    return nullptr;
  }
  // The rows are read at the frame's width: anything else would read past
  // the panorama or leave part of the frame unwritten.
  if (panorama.type() != CV_8UC3 || panorama.cols != frame->width || panorama.rows != frame->height) {
    LLOG(ERROR) << "convert panorama: a " << panorama.cols << "x" << panorama.rows << " image of type "
                << panorama.type() << " does not fit a " << frame->width << "x" << frame->height << " frame";
    return nullptr;
  }
  const int width = frame->width, height = frame->height;
  const auto format = static_cast<AVPixelFormat>(frame->format);
  // swscale reads BGR rows at the stride of a new BGR frame; where that is
  // the panorama's own it reads the panorama itself.
  std::shared_ptr<AVFrame> source = padded_.acquire(width, height, AV_PIX_FMT_BGR24);
  if (source->linesize[0] == static_cast<int>(panorama.step[0])) {
    source = FrameOver(panorama);
  } else {
    CopyRows(panorama.data, static_cast<int>(panorama.step[0]), source->data[0], source->linesize[0], width, height);
  }
  std::shared_ptr<vlq::Scaler> scaler = ScalerFor(*pool_, source, width, height, format);
  if (!scaler) return nullptr;
  std::shared_ptr<AVFrame> out = frames_.acquire(width, height, format);
  if (!Scaled(scaler->Scale(source, out->data, out->linesize), AV_PIX_FMT_BGR24, format)) return nullptr;
  av_frame_copy_props(out.get(), frame.get());
  return out;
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
