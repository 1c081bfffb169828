#pragma once
// The crossing between FFmpeg frames and images in the video pipe: a frame set
// becomes one BGR image per lens before blending, and the blended panorama
// becomes a frame in the encoder's pixel format after it.
//
// The filters are templates over the image type T and touch pixels only
// through AVFrameConverter<T> and AVFrameInConverter<T>; each image back-end
// supplies that pair.

#include <memory>
#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "editor/filter/media_filter.h"
#include "llog.h"
#include "media/decoded_frame_set.h"
#include "model/FisheyeOrigin.h"

#include "media/buffer_pools.h"

class ScalerPool;

// What the blend filter receives: the synchronised decoded set (its lens-0
// frame gives the output's timing) and one BGR image per lens made from it.
template <typename T>
struct BlendFrame {
  std::shared_ptr<DecodedFrameSet> decoded;
  std::shared_ptr<FisheyeOrigin<T>> converted;
};

// What the blend filter hands on: the output frame it allocated (output size,
// encoder pixel format, lens 0's properties) and the BGR panorama of that size.
template <typename T>
struct BlendedFrame {
  std::shared_ptr<AVFrame> frame;
  T panorama;
};

template <typename T>
class AVFrameConverter;
template <typename T>
class AVFrameInConverter;

// Decoded frame -> BGR image of the frame's size, through pooled swscale
// contexts. An empty image, with an ERROR logged, when it cannot convert.
// The images are recycled once the blender has let them go.
template <>
class AVFrameConverter<cv::Mat> {
 public:
  AVFrameConverter();
  cv::Mat convert(std::shared_ptr<AVFrame>& frame);

 private:
  std::shared_ptr<ScalerPool> pool_;
  MatPool images_;
  // For lens widths whose BGR rows swscale must write padded.
  FramePool padded_;
};

// BGR panorama -> a new frame of the size, format and properties of `frame`,
// which serves only as the template. Null, with an ERROR logged, when it
// cannot convert. The context is not used. The frames are recycled once the
// encoder has let them go.
template <>
class AVFrameInConverter<cv::Mat> {
 public:
  AVFrameInConverter();
  std::shared_ptr<AVFrame> convert(const cv::Mat& panorama, std::shared_ptr<AVFrame> frame,
                                   vlq::MediaContext* ctx);

 private:
  std::shared_ptr<ScalerPool> pool_;
  FramePool frames_;
  // For panorama widths whose BGR rows swscale must read padded.
  FramePool padded_;
};

// Decoded frame -> BGR device image, converted on the OpenCL device
// (vlq::halvo::avFrame2GpuMat). An empty image when it cannot convert.
template <>
class AVFrameConverter<cv::UMat> {
 public:
  cv::UMat convert(std::shared_ptr<AVFrame>& frame);
};

// BGR device panorama -> `frame` itself for NV12 and planar 4:2:0 (written in
// place), else a new frame of its format (vlq::halvo::gpuMat2AVFrame). Null
// when it cannot convert.
template <>
class AVFrameInConverter<cv::UMat> {
 public:
  std::shared_ptr<AVFrame> convert(const cv::UMat& panorama, std::shared_ptr<AVFrame> frame,
                                   vlq::MediaContext* ctx);
};

// Frame set -> BlendFrame. A set it cannot convert completely is refused, so
// the pipe stops with an error instead of blending a hole.
template <typename T>
class AVFrameTransformOutFilter
    : public vlq::MediaFilter<std::shared_ptr<DecodedFrameSet>, std::shared_ptr<BlendFrame<T>>> {
 public:
  explicit AVFrameTransformOutFilter(std::shared_ptr<AVFrameConverter<T>> converter)
      : converter_(std::move(converter)) {}

  bool Init(vlq::MediaContext* ctx) override { return this->next_filter_->Init(ctx); }

  bool Filter(vlq::MediaContext* ctx, const std::shared_ptr<DecodedFrameSet>& set) override {
    if (!set) {
      LLOG(ERROR) << "frame transform: no frame set";
      return false;
    }
    // Read without the set's lock: the synchroniser hands on only complete
    // sets and never writes into one afterwards.
    const int count = static_cast<int>(set->frames.size());
    auto converted = std::make_shared<FisheyeOrigin<T>>(count);
    for (int i = 0; i < count; ++i) {
      std::shared_ptr<AVFrame> frame = set->getFrameAt(i);
      if (!frame) {
        LLOG(ERROR) << "frame transform: lens " << i << " has no frame";
        return false;
      }
      T image = converter_->convert(frame);
      if (image.empty()) {
        LLOG(ERROR) << "frame transform: lens " << i << " could not be converted";
        return false;
      }
      converted->addFrameAt(i, image);
    }
    auto item = std::make_shared<BlendFrame<T>>();
    item->decoded = set;
    item->converted = converted;
    return this->next_filter_->Filter(ctx, item);
  }

  void Close(vlq::MediaContext* ctx) override { this->next_filter_->Close(ctx); }

 private:
  std::shared_ptr<AVFrameConverter<T>> converter_;
};

// BlendedFrame -> the frame the encoder receives. A panorama it cannot convert
// is refused: the encoder never sees an empty frame.
template <typename T>
class AVFrameTransformInFilter
    : public vlq::MediaFilter<std::shared_ptr<BlendedFrame<T>>, std::shared_ptr<AVFrame>> {
 public:
  explicit AVFrameTransformInFilter(std::shared_ptr<AVFrameInConverter<T>> converter)
      : converter_(std::move(converter)) {}

  bool Init(vlq::MediaContext* ctx) override { return this->next_filter_->Init(ctx); }

  bool Filter(vlq::MediaContext* ctx, const std::shared_ptr<BlendedFrame<T>>& blended) override {
    if (!blended || !blended->frame) {
      LLOG(ERROR) << "frame transform: no output frame to fill";
      return false;
    }
    T panorama = blended->panorama;  // a header sharing the pixels
    std::shared_ptr<AVFrame> out = converter_->convert(panorama, blended->frame, ctx);
    if (!out) {
      LLOG(ERROR) << "frame transform: the panorama could not be converted";
      return false;
    }
    return this->next_filter_->Filter(ctx, out);
  }

  void Close(vlq::MediaContext* ctx) override { this->next_filter_->Close(ctx); }

 private:
  std::shared_ptr<AVFrameInConverter<T>> converter_;
};
