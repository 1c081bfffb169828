/*
 * Keeps recently built scalers in a list ordered by age and searches it from the front. A lookup
 * that finds nothing builds a scaler, and a full pool then gives up its front entry.
 */
#include "media/scaler_pool.h"

#include "llog.h"

ScalerPool::ScalerPool(int capacity) : capacity_(capacity) {}

std::shared_ptr<vlq::Scaler> ScalerPool::findScalerBySrcFrame(std::shared_ptr<AVFrame>& frame, int width,
                                                              int height, AVPixelFormat format) {
  for (const auto& entry : scalers_) {
    const auto& scaler = entry.scaler;
    // All six values must agree; a change of source size alone needs another scaler.
    if (scaler->format() == format && scaler->width() == width && scaler->height() == height &&
        entry.src_format == frame->format && entry.src_width == frame->width &&
        entry.src_height == frame->height) {
      return scaler;
    }
  }
  return nullptr;
}

void ScalerPool::removeLeastUsedScaler() {
  if (!scalers_.empty()) scalers_.erase(scalers_.begin());
}

std::shared_ptr<vlq::Scaler> ScalerPool::getScaler(std::shared_ptr<AVFrame>& frame, int width, int height,
                                                   AVPixelFormat format) {
  LLOG(INFO) << "get scaler" << frame->format << format;
  if (auto cached = findScalerBySrcFrame(frame, width, height, format)) return cached;

  LLOG(INFO) << "create scaler:" << frame->format << format;
  auto scaler = std::make_shared<vlq::Scaler>(width, height, format, SWS_FAST_BILINEAR);
  // Building comes before evicting, so a failed build leaves the cached entries as they were.
  if (!scaler->Init(frame)) {
    // A scaler without a context would only fail later, frame by frame.
    LLOG(ERROR) << "create scaler failed, from format:" << frame->format << " size:" << frame->width << "x"
                << frame->height << " to format:" << format << " size:" << width << "x" << height;
    return nullptr;
  }
  // With a capacity of 5, the sixth shape pushes out the first. A capacity of 0 still holds one
  // entry. A caller's shared pointer keeps an evicted scaler alive.
  if (!scalers_.empty() && static_cast<int>(scalers_.size()) >= capacity_) removeLeastUsedScaler();
  scalers_.push_back({scaler, frame->format, frame->width, frame->height});
  return scaler;
}
