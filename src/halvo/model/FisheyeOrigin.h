#pragma once
// A frame set: one frame per lens of one shot, in camera order, handed from a
// producer to a blender as a shared pointer.

#include <mutex>
#include <vector>

#include "llog.h"

// T is a decoded frame (std::shared_ptr<AVFrame>), a cv::Mat, a cv::UMat or a
// cv::cuda::GpuMat; copying one shares its pixels. The members are public so
// that the frame synchroniser and the back-ends can empty, move and refill
// slots directly; whoever writes them holds `mutex`. Readers take no lock: a
// set is read only after its producer has handed it on.
template <typename T>
class FisheyeOrigin {
 public:
  // `count` empty slots with clear flags; a negative count throws
  // std::length_error.
  explicit FisheyeOrigin(int count) : frames(count), filled(count, false) {}

  FisheyeOrigin(const FisheyeOrigin&) = delete;
  FisheyeOrigin& operator=(const FisheyeOrigin&) = delete;

  // Fills slot `index` once. An index outside the set, or a slot already
  // filled, is logged and leaves the set unchanged. Safe from several threads.
  void addFrameAt(int index, const T& frame) {
    if (index < 0 || index >= static_cast<int>(frames.size())) {
      LLOG(ERROR) << "index out of bounds when addframe,index:" << index;
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (filled[index]) {
      lock.unlock();
      LLOG(ERROR) << "frame has been added";
      return;
    }
    frames[index] = frame;
    filled[index] = true;
  }

  // The frame of a filled slot (sharing its pixels: treat it as read-only), or
  // an empty frame for an unfilled slot or an index outside the set.
  T getFrameAt(int index) const {
    if (index < 0 || index >= static_cast<int>(frames.size()) || !filled[index]) return T();
    return frames[index];
  }

  std::vector<T> frames;     // one per slot; its size never changes
  std::vector<bool> filled;  // true once the slot holds this set's frame
  std::mutex mutex;          // guards writes to frames and filled
};
