#pragma once
// A small cache of scalers keyed by the source frame's shape and the requested
// destination, so that each conversion context is built once per shape of a
// job rather than once per frame.

#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "av_toolbox/scaler.h"

// Not locked: each pool is used from one thread at a time.
class ScalerPool {
 public:
  struct ScalerWrapper {
    std::shared_ptr<vlq::Scaler> scaler;  // its destination is half of the key
    int src_format;                       // the frame's format as handed over
    int src_width;
    int src_height;
  };

  explicit ScalerPool(int capacity);

  // The cached scaler for the key, or a new one built from this frame and
  // cached, dropping the oldest entry when the pool is full. Empty (and
  // nothing cached) when no conversion context can be made for the pair.
  std::shared_ptr<vlq::Scaler> getScaler(std::shared_ptr<AVFrame>& frame, int width, int height,
                                         AVPixelFormat format);
  // The first entry matching the key, or empty. Changes nothing.
  std::shared_ptr<vlq::Scaler> findScalerBySrcFrame(std::shared_ptr<AVFrame>& frame, int width, int height,
                                                    AVPixelFormat format);
  // Drops the oldest entry. Hits do not count or reorder, so "least used" is
  // first in, first out.
  void removeLeastUsedScaler();

 private:
  int capacity_;
  std::vector<ScalerWrapper> scalers_;
};
